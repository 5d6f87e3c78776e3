#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "file_io.h"

std::string logFilePath;

const char kDefaultLogFile[] = "/var/log/kestro-agent.log";

namespace {

const char* colourFor(const std::string& level) {
    if (level == "INFO") return "\x1b[32m";
    if (level == "DEBUG") return "\x1b[36m";
    if (level == "ERROR") return "\x1b[31m";
    return "\x1b[0m";
}

}  // namespace

std::string formatLogLine(long long epochMillis, const std::string& level,
                          const std::string& message) {
    std::time_t seconds = static_cast<std::time_t>(epochMillis / 1000);
    int millis = static_cast<int>(epochMillis % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", millis);

    std::string line;
    line.reserve(len + 10 + level.size() + message.size());
    line.append(stamp, len).append(ms).append(" - ").append(level).append(" - ");
    line.append(message).push_back('\n');
    return line;
}

void logMessage(const std::string& level, const std::string& message, bool debug) {
    if (logFilePath.empty()) logFilePath = kDefaultLogFile;

    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string line = formatLogLine(now, level, message);

    // One append-mode write per line, so lines of a second agent process interleave whole.
    int fd = ::open(logFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        writeAll(fd, line);
        ::close(fd);
    }

    if (debug) {
        std::string echo = colourFor(level);
        echo += line;
        echo += "\x1b[0m";
        std::fwrite(echo.data(), 1, echo.size(), stdout);
        std::fflush(stdout);
    }
}

std::string errorDescription(const std::exception& error) {
    const size_t kMaxLength = 1024;
    std::string text = error.what();
    if (text.size() <= kMaxLength) return text;
    size_t cut = kMaxLength;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "... (" + std::to_string(text.size() - cut) + " more bytes)";
}
