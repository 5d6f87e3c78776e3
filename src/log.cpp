#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "file_io.h"
#include "journal.h"
#include "trusted_file.h"

std::string logFilePath;

const char kDefaultLogFile[] = "/var/log/kestro-agent.log";

namespace {

// Readable by the adm group (as logrotate recreates it), by no other local user.
const mode_t kLogMode = 0640;

const char* colourFor(const std::string& level) {
    if (level == "INFO") return "\x1b[32m";
    if (level == "DEBUG") return "\x1b[36m";
    if (level == "ERROR") return "\x1b[31m";
    return "\x1b[0m";
}

// no-color.org: a NO_COLOR that is set and not empty turns colour off.
bool echoInColour() {
    const char* noColour = std::getenv("NO_COLOR");
    return isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0');
}

// A message on its way to the log: escaped as it is appended, and past kMaxLogMessageBytes
// only counted, so that the size of what came in never decides the memory used.
struct CappedMessage {
    std::string text;
    size_t dropped = 0;
    bool cut = false;
};

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void appendPlain(CappedMessage& message, const char* data, size_t size) {
    if (message.cut) {
        message.dropped += size;
        return;
    }
    size_t room = kMaxLogMessageBytes - message.text.size();
    if (size <= room) {
        message.text.append(data, size);
        return;
    }
    message.text.append(data, room);
    message.cut = true;
    message.dropped += size - room;
    // A cut inside a UTF-8 sequence moves back to the start of that sequence.
    if (isContinuationByte(data[room])) {
        std::string& text = message.text;
        size_t keep = text.size();
        while (keep > 0 && isContinuationByte(text[keep - 1])) --keep;
        if (keep > 0 && static_cast<unsigned char>(text[keep - 1]) >= 0xC0) --keep;
        message.dropped += text.size() - keep;
        text.resize(keep);
    }
}

// Escapes are whole or not at all: a cut never leaves half of one.
void appendEscape(CappedMessage& message, const char* escape, size_t size) {
    if (!message.cut && message.text.size() + size <= kMaxLogMessageBytes) {
        message.text.append(escape, size);
    } else {
        message.cut = true;
        message.dropped += size;
    }
}

// Appends data with every control character escaped, line breaks too unless keepLineBreaks.
void appendEscaped(CappedMessage& message, const char* data, size_t size, bool keepLineBreaks) {
    auto needsEscape = [keepLineBreaks](unsigned char c) {
        return (c < 0x20 && !(c == '\n' && keepLineBreaks)) || c == 0x7F;
    };
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && !needsEscape(static_cast<unsigned char>(data[end]))) ++end;
        appendPlain(message, data + start, end - start);
        if (end == size) break;
        unsigned char c = static_cast<unsigned char>(data[end]);
        char escape[5] = {'\\', 0, 0, 0, 0};
        size_t length = 2;
        switch (c) {
            case '\n':
                escape[1] = 'n';
                break;
            case '\r':
                escape[1] = 'r';
                break;
            case '\t':
                escape[1] = 't';
                break;
            case 0x1B:
                escape[1] = 'e';
                break;
            default:
                std::snprintf(escape + 1, sizeof escape - 1, "x%02x", c);
                length = 4;
        }
        appendEscape(message, escape, length);
        start = end + 1;
    }
}

std::string finish(CappedMessage& message) {
    if (message.cut) message.text += " ... (" + std::to_string(message.dropped) + " more bytes)";
    return std::move(message.text);
}

// Hands the JSON library's serialised output straight to a capped message.
class CappedJsonOutput : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit CappedJsonOutput(CappedMessage& message) : message_(message) {}
    void write_character(char c) override { appendEscaped(message_, &c, 1, true); }
    void write_characters(const char* s, std::size_t length) override {
        appendEscaped(message_, s, length, true);
    }

  private:
    CappedMessage& message_;
};

// The log file held open between lines. It is opened again whenever the path changes or no
// longer names the file held (logrotate renamed or removed it), so each line still lands in
// the file the path names at that moment. Holding the old file open also keeps its inode
// number from being given to a new file at the same path. The agent writes its log from one
// thread.
int heldFd = -1;
std::string heldPath;
std::pair<dev_t, ino_t> heldIdentity;
// The cause last reported on standard error, so that a lasting failure is noted once.
std::string reportedFailure;

// The device and inode that path names (with AT_EMPTY_PATH and "": the open file fd). Only
// the inode is asked for: a look-up that reads the times makes the kernel give the next write
// a fine-grained time stamp, which costs more than the look-up itself.
bool identify(int fd, const char* path, int flags, std::pair<dev_t, ino_t>& identity) {
    struct statx sx {};
    if (::statx(fd, path, flags, STATX_INO, &sx) == 0) {
        identity = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
        return true;
    }
    if (errno != ENOSYS) return false;
    struct stat st {};
    if (((flags & AT_EMPTY_PATH) ? ::fstat(fd, &st) : ::stat(path, &st)) != 0) return false;
    identity = {st.st_dev, st.st_ino};
    return true;
}

void closeHeldLog() {
    if (heldFd >= 0) ::close(heldFd);
    heldFd = -1;
    heldPath.clear();
}

// The descriptor for logFilePath; -1 with errno set when it cannot be opened, or with the
// reason in refusal when it may not be written.
int logDescriptor(std::string& refusal) {
    refusal.clear();
    if (heldFd >= 0 && heldPath == logFilePath) {
        std::pair<dev_t, ino_t> named;
        if (identify(AT_FDCWD, logFilePath.c_str(), 0, named) && named == heldIdentity)
            return heldFd;
    }
    closeHeldLog();
    int fd = openTrustedLog(logFilePath, kLogMode, refusal);
    if (fd < 0) return -1;
    if (!identify(fd, "", AT_EMPTY_PATH, heldIdentity)) {
        int cause = errno;
        ::close(fd);
        errno = cause;
        return -1;
    }
    heldFd = fd;
    heldPath = logFilePath;
    return fd;
}

// The syslog priority that systemd's SyslogLevelPrefix reads from the start of a line.
char journalPriority(const std::string& level) {
    if (level == "ERROR") return '3';
    if (level == "WARNING") return '4';
    if (level == "DEBUG") return '7';
    return '6';
}

// The longest line the agent writes to standard error for the journal, well below journald's
// LineMax (48 KiB by default): a line journald cut would have its rest read as a line of its
// own, "<N>" prefix and all.
const size_t kJournalLineBytes = 8 * 1024;

bool standardErrorJournal = false;

// The line for standard error when it is the journal: its priority prefix, every line break of
// the message escaped so that the prefix is the only one, and cut below LineMax. As it is
// otherwise.
std::string forStandardError(const std::string& level, const std::string& line) {
    if (!standardErrorJournal) return line;
    std::string body = line;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    CappedMessage capped;
    appendEscaped(capped, body.data(), body.size(), false);
    std::string text = std::move(capped.text);
    size_t dropped = capped.dropped;
    if (text.size() > kJournalLineBytes) {
        size_t keep = kJournalLineBytes;
        while (keep > 0 && isContinuationByte(text[keep])) --keep;
        dropped += text.size() - keep;
        text.resize(keep);
    }
    if (dropped > 0) text += " ... (" + std::to_string(dropped) + " more bytes)";
    return std::string("<") + journalPriority(level) + ">" + text + "\n";
}

LogTarget target = LogTarget::File;
bool errorsToTerminal = false;

// One record for the journal through its native protocol, the same three fields every time;
// standard error (as a line cut below LineMax) when the journal's socket cannot be reached.
void writeToJournal(const std::string& level, const std::string& message) {
    std::string text = level + " - " + message;
    std::string record = journalRecord({{"MESSAGE", text},
                                        {"PRIORITY", std::string(1, journalPriority(level))},
                                        {"SYSLOG_IDENTIFIER", "kestro-agent"}});
    if (sendJournalRecord(record)) return;
    bool wasJournal = standardErrorJournal;
    // The line carries its priority as the journal's stream reads it, whatever else is there.
    standardErrorJournal = true;
    writeAll(STDERR_FILENO, forStandardError(level, text));
    standardErrorJournal = wasJournal;
}

// Appends the line to the log file; false when it went to standard error instead (the cause
// noted there once). With the journal beside the file the line is there already, and only the
// cause is noted.
bool appendToLogFile(const std::string& line,
                     const std::vector<std::pair<std::string, size_t>>& lines, bool journalToo) {
    // One append-mode write per line, so lines of a second agent process interleave whole and
    // every line is in the file as soon as it is logged.
    std::string refusal;
    int fd = logDescriptor(refusal);
    if (fd >= 0 && writeAll(fd, line)) {
        reportedFailure.clear();
        return true;
    }
    std::string failure =
        refusal.empty()
            ? "kestro-agent: cannot write to log file " + logFilePath + ": " +
                  std::strerror(errno) + "; logging to standard error\n"
            : refusalLine("log file", logFilePath, refusal) + "; logging to standard error\n";
    closeHeldLog();
    if (failure != reportedFailure) {
        writeAll(STDERR_FILENO, forStandardError("WARNING", failure));
        reportedFailure = failure;
    }
    if (!journalToo) {
        size_t start = 0;
        for (const auto& [level, end] : lines) {
            writeAll(STDERR_FILENO, forStandardError(level, line.substr(start, end - start)));
            start = end;
        }
    }
    return false;
}

long long nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lines of one level and message each, formatted and on their way out together.
struct LineBatch {
    std::string fileText;                                   // every line, as the file gets them
    std::vector<std::pair<std::string, size_t>> fileLines;  // each line's level and end in fileText
    std::vector<std::pair<std::string, std::string>> journal;  // level and message of each line
    std::string extraStandardError;  // lines that also go to standard error
    std::string echo;                // the debug echo
};

void addLine(LineBatch& batch, long long now, const std::string& level, const std::string& message,
             bool debug, bool standardErrorToo) {
    std::string line = formatLogLine(now, level, message);
    if (target != LogTarget::File) batch.journal.emplace_back(level, message);
    // A person at a terminal sees what went wrong without looking for the log.
    if (errorsToTerminal && level == "ERROR" && isatty(STDERR_FILENO) == 1) standardErrorToo = true;
    if (standardErrorToo) batch.extraStandardError += forStandardError(level, line);
    if (debug) {
        if (echoInColour()) {
            batch.echo += colourFor(level) + line + "\x1b[0m";
        } else {
            batch.echo += line;
        }
    }
    batch.fileText += line;
    batch.fileLines.emplace_back(level, batch.fileText.size());
}

// One write (and one check of the log's inode) for the whole batch: appended in one go, a
// batch stays whole beside a second agent's lines as a single line does.
void writeBatch(const LineBatch& batch) {
    if (batch.fileText.empty()) return;
    if (logFilePath.empty()) logFilePath = kDefaultLogFile;
    bool journal = target != LogTarget::File;
    bool onStandardError = journal;
    if (target != LogTarget::Journal &&
        !appendToLogFile(batch.fileText, batch.fileLines, journal)) {
        onStandardError = true;
    }
    for (const auto& [level, message] : batch.journal) writeToJournal(level, message);
    if (!batch.extraStandardError.empty() && !onStandardError) {
        writeAll(STDERR_FILENO, batch.extraStandardError);
    }
    if (!batch.echo.empty()) {
        std::fwrite(batch.echo.data(), 1, batch.echo.size(), stdout);
        std::fflush(stdout);
    }
}

void writeLine(const std::string& level, const std::string& message, bool debug,
               bool standardErrorToo = false) {
    LineBatch batch;
    addLine(batch, nowMillis(), level, message, debug, standardErrorToo);
    writeBatch(batch);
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
    CappedMessage capped;
    appendEscaped(capped, message.data(), message.size(), false);
    writeLine(level, finish(capped), debug);
}

void logMessageToStandardErrorToo(const std::string& level, const std::string& message,
                                  bool debug) {
    CappedMessage capped;
    appendEscaped(capped, message.data(), message.size(), false);
    writeLine(level, finish(capped), debug, true);
}

void logMessages(const std::vector<std::pair<const char*, std::string>>& lines, bool debug) {
    LineBatch batch;
    for (const auto& [level, message] : lines) {
        CappedMessage capped;
        appendEscaped(capped, message.data(), message.size(), false);
        addLine(batch, nowMillis(), level, finish(capped), debug, false);
    }
    writeBatch(batch);
}

void setLogTarget(LogTarget where) { target = where; }

void setErrorsToTerminal(bool on) { errorsToTerminal = on; }

void setStandardErrorIsJournal(bool on) { standardErrorJournal = on; }

void writeStandardErrorLine(const std::string& level, const std::string& text) {
    if (standardErrorJournal) {
        writeAll(STDERR_FILENO, forStandardError(level, text));
        return;
    }
    CappedMessage capped;
    appendEscaped(capped, text.data(), text.size(), false);
    writeAll(STDERR_FILENO, finish(capped) + "\n");
}

void logDump(const std::string& level, const std::string& prefix, const nlohmann::json& document,
             bool debug) {
    CappedMessage capped;
    appendEscaped(capped, prefix.data(), prefix.size(), false);
    nlohmann::detail::serializer<nlohmann::json> serializer(
        std::make_shared<CappedJsonOutput>(capped), ' ');
    serializer.dump(document, true, false, 4);
    writeLine(level, finish(capped), debug);
}

std::string errorDescription(const std::exception& error) {
    const size_t kMaxLength = 1024;
    std::string text = error.what();
    if (text.size() <= kMaxLength) return text;
    size_t cut = kMaxLength;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "... (" + std::to_string(text.size() - cut) + " more bytes)";
}
