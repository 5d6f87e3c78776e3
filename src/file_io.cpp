#include "file_io.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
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
    // The descriptor must be seekable: a pipe fails here and gives nullopt.
    if (lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        // content never exceeds limit, so the subtraction cannot wrap. With limit 10 and 8 bytes
        // held, a read of 2 is accepted and a read of 3 gives nullopt.
        if (static_cast<size_t>(got) > limit - content.size()) return std::nullopt;
        content.append(buffer, static_cast<size_t>(got));
    }
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    // Only in is tested: an empty file sets failbit on out, yet must return "" and not nullopt.
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::string printable(const std::string& text, const char* kept, const char* alsoEscaped) {
    std::string shown;
    shown.reserve(text.size());
    for (unsigned char c : text) {
        // strchr also finds the terminator, so without the c != 0 test a zero byte would count as
        // kept.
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
        // High half first: 0xa7 gives "a7".
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0f]);
    }
    return out;
}

std::string encodeBase64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int size =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(size));
    return out;
}

std::optional<std::string> decodeBase64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned value = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        size_t digit = at >= text.size() - padding ? 0 : alphabet.find(text[at]);
        if (digit == std::string::npos) return std::nullopt;
        value = value << 6 | unsigned(digit);
        if (at % 4 != 3) continue;
        out += char(value >> 16 & 0xff);
        out += char(value >> 8 & 0xff);
        out += char(value & 0xff);
        value = 0;
    }
    // The bits the padding stands over must be zero, or two texts would decode alike.
    std::string tail = out.substr(out.size() - padding);
    if (tail.find_first_not_of('\0') != std::string::npos) return std::nullopt;
    out.resize(out.size() - padding);
    return out;
}

std::string systemError(int error) { return std::strerror(error); }

std::string temporaryName(const std::string& prefix) {
    static std::mt19937_64 generator{std::random_device{}()};
    static unsigned long long counter = 0;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%d-%llu-%016llx", static_cast<int>(getpid()), ++counter,
                  static_cast<unsigned long long>(generator()));
    return prefix + suffix;
}

ReplaceFailure replaceFileAt(int dirFd, const std::string& name, const std::string& content,
                             const FileReplacement& how) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporaryName(how.temporaryPrefix);
        fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    how.mode);
        if (fd < 0 && errno != EEXIST) return ReplaceFailure::Create;
    }
    if (fd < 0) return ReplaceFailure::Create;
    bool ok =
        writeAll(fd, content) && fchmod(fd, how.mode) == 0 && (!how.durable || fdatasync(fd) == 0);
    int cause = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    if (ok && renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
        ok = false;
        cause = errno;
    }
    if (!ok) {
        unlinkat(dirFd, temporary.c_str(), 0);
        errno = cause;
        return ReplaceFailure::Write;
    }
    if (how.durable) fsync(dirFd);
    return ReplaceFailure::None;
}
