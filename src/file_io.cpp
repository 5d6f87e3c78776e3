#include "file_io.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

bool writeAll(int fd, const std::string& data) {
    const char* at = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t put = ::write(fd, at, left);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += put;
        left -= static_cast<size_t>(put);
    }
    return true;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}
