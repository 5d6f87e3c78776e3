#include "file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

bool writeAll(int fd, const std::string& data) { return writeAll(fd, data.data(), data.size()); }

bool writeAll(int fd, const char* data, size_t size) {
    const char* at = data;
    size_t left = size;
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

std::optional<std::string> readDescriptor(int fd, size_t limit) {
    if (lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        if (static_cast<size_t>(got) > limit - content.size()) return std::nullopt;
        content.append(buffer, static_cast<size_t>(got));
    }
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

bool isUsablePath(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

std::string hexDigest(const unsigned char* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0f]);
    }
    return out;
}
