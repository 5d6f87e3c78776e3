#include "file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::string printable(const std::string& text, const char* kept, const char* alsoEscaped) {
    std::string shown;
    shown.reserve(text.size());
    for (unsigned char c : text) {
        bool control = (c < 0x20 || c == 0x7f) && !(c != 0 && std::strchr(kept, c));
        if (control || (c != 0 && std::strchr(alsoEscaped, c))) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
        } else {
            shown.push_back(static_cast<char>(c));
        }
    }
    return shown;
}
