#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "support/harness.h"

using namespace testing_support;

namespace {

// Pins the local time zone for the test's duration.
class FixedTimeZone {
  public:
    explicit FixedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~FixedTimeZone() {
        if (hadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool hadOld_ = false;
    std::string old_;
};

// Keeps the log in a temporary directory and puts the path back afterwards.
class LogMessage : public testing::Test {
  protected:
    // The message of the one line in the log.
    std::string onlyMessage() const {
        auto lines = readLog(logFilePath);
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? "" : lines[0].message;
    }

    TempDir dir;
    ScopedLogFile scopedLog{dir.file("a.log")};
};

// What body printed on standard output in a child whose standard output is a pipe or, with
// terminal set, a pseudo-terminal in raw mode (so that line ends arrive as written).
std::string outputOfChild(bool terminal, const std::function<void()>& body) {
    std::fflush(stdout);
    int readFd = -1;
    pid_t pid;
    if (terminal) {
        struct termios raw {};
        cfmakeraw(&raw);
        pid = forkpty(&readFd, nullptr, &raw, nullptr);
    } else {
        int fds[2];
        if (pipe(fds) != 0) return "pipe failed";
        pid = fork();
        if (pid == 0) dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        readFd = fds[0];
    }
    if (pid == 0) {
        body();
        std::fflush(stdout);
        _exit(0);
    }
    if (pid < 0) return "fork failed";
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(readFd, buffer, sizeof buffer);
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of the pipe; EIO once the terminal's other side is closed
        }
    }
    close(readFd);
    waitpid(pid, nullptr, 0);
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(FormatLogLine, LocalTimeAndPaddedMilliseconds) {
    FixedTimeZone utc("UTC");
    static const struct {
        long long millis;
        const char* expected;
    } cases[] = {
        {0, "1970-01-01 00:00:00,000 - INFO - m\n"},
        {5, "1970-01-01 00:00:00,005 - INFO - m\n"},
        {1766197005099LL, "2025-12-20 02:16:45,099 - INFO - m\n"},
        {1766197005999LL, "2025-12-20 02:16:45,999 - INFO - m\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatLogLine(c.millis, "INFO", "m"), c.expected) << c.millis;

    FixedTimeZone berlin("Europe/Berlin");
    EXPECT_EQ(formatLogLine(1766197005099LL, "x", "multi\nline"),
              "2025-12-20 03:16:45,099 - x - multi\nline\n");
}

TEST_F(LogMessage, AppendsOneLinePerCallAndFollowsRotation) {
    const std::string rotated = dir.file("a.log.1");
    static const struct {
        const char* rotation;
        bool renamed;   // the old file lives on as a.log.1
        bool recreate;  // an empty a.log is made at once, as logrotate's "create" does
    } cases[] = {
        {"removed", false, false},
        {"renamed", true, false},
        {"renamed and recreated", true, true},
    };
    for (const auto& c : cases) {
        std::remove(logFilePath.c_str());
        std::remove(rotated.c_str());
        testing::internal::CaptureStdout();
        logMessage("DEBUG", "first", false);
        logMessage("ERROR", "second", false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // On disk as soon as it is logged: nothing waits in a buffer.
        EXPECT_EQ(logEntries(logFilePath),
                  (std::vector<std::string>{"DEBUG first", "ERROR second"}))
            << c.rotation;

        if (c.renamed) {
            ASSERT_EQ(rename(logFilePath.c_str(), rotated.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(logFilePath.c_str()), 0);
        }
        if (c.recreate) writeFile(logFilePath, "");
        logMessage("INFO", "third", false);
        EXPECT_EQ(logEntries(logFilePath), std::vector<std::string>{"INFO third"}) << c.rotation;
        if (c.renamed) {
            EXPECT_EQ(logEntries(rotated),
                      (std::vector<std::string>{"DEBUG first", "ERROR second"}))
                << c.rotation;
        }
    }
}

TEST_F(LogMessage, FollowsAChangedPath) {
    const std::string first = logFilePath;
    const std::string second = dir.file("b.log");
    logMessage("INFO", "one", false);
    logFilePath = second;
    logMessage("INFO", "two", false);
    logFilePath = first;
    logMessage("INFO", "three", false);
    EXPECT_EQ(logEntries(first), (std::vector<std::string>{"INFO one", "INFO three"}));
    EXPECT_EQ(logEntries(second), std::vector<std::string>{"INFO two"});
}

TEST_F(LogMessage, EscapesControlCharacters) {
    using namespace std::literals;
    static const struct {
        std::string_view message;
        const char* written;
    } cases[] = {
        {"a\nb", "a\\nb"},
        {"a\r\n2026-01-01 00:00:00,000 - INFO - x", "a\\r\\n2026-01-01 00:00:00,000 - INFO - x"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred\x1b[0m", "\\e[31mred\\e[0m"},
        {"nul\0bell\x07 del\x7f us\x1f"sv, "nul\\x00bell\\x07 del\\x7f us\\x1f"},
        // Text of honest messages stays as it is: UTF-8, backslashes, C1 range bytes of UTF-8.
        {"caf\xc3\xa9 \xe2\x9c\x85 C:\\dir \xc2\x9b", "caf\xc3\xa9 \xe2\x9c\x85 C:\\dir \xc2\x9b"},
    };
    for (const auto& c : cases) {
        std::remove(logFilePath.c_str());
        logMessage("INFO", std::string(c.message), false);
        EXPECT_EQ(onlyMessage(), c.written) << c.written;
    }
}

TEST_F(LogMessage, CutsALongMessageOnACharacterBoundary) {
    const size_t limit = kMaxLogMessageBytes;
    const std::string fill(limit - 2, 'a');
    static const struct {
        const char* tail;  // appended to limit - 2 bytes of "a"
        const char* kept;  // what follows the fill in the log
    } cases[] = {
        {"bc", "bc"},                                  // exactly the limit: not cut
        {"bcd", "bc ... (1 more bytes)"},              // one byte over
        {"b\xc3\xa9", "b ... (2 more bytes)"},         // the cut would split a 2-byte character
        {"\xe2\x9c\x85", " ... (3 more bytes)"},       // and a 3-byte one
        {"b\n", "b ... (2 more bytes)"},               // an escape is whole or left out
        {"\xc3\xa9x", "\xc3\xa9 ... (1 more bytes)"},  // a character that fits is kept
    };
    for (const auto& c : cases) {
        std::remove(logFilePath.c_str());
        logMessage("INFO", fill + c.tail, false);
        std::string message = onlyMessage();
        ASSERT_GE(message.size(), fill.size()) << c.kept;
        EXPECT_EQ(message.compare(0, fill.size(), fill), 0) << c.kept;
        EXPECT_EQ(message.substr(fill.size()), c.kept);
    }

    // A message many times the limit costs one cut line; the escapes count as written.
    std::remove(logFilePath.c_str());
    logMessage("INFO", std::string(10 * limit, '\x01'), false);
    std::string escapes;
    for (size_t i = 0; i < limit / 4; ++i) escapes += "\\x01";
    EXPECT_EQ(onlyMessage(), escapes + " ... (" + std::to_string(39 * limit) + " more bytes)");
}

TEST_F(LogMessage, DumpKeepsItsLineBreaksAndEscapesTheRest) {
    nlohmann::json document = {{"text", "line\nbreak \x1b[2J del\x7f"}, {"n", 1}};
    logDump("DEBUG", "Shown\n: ", document, false);
    EXPECT_EQ(readFile(logFilePath).substr(23),
              " - DEBUG - Shown\\n: {\n"
              "    \"n\": 1,\n"
              "    \"text\": \"line\\nbreak \\u001b[2J del\\x7f\"\n"
              "}\n");
}

TEST_F(LogMessage, UnwritableLogGoesToStandardError) {
    // The note of why, with the path of the log in it.
    auto cannotWrite = [](const std::string& cause) {
        return [cause](const std::string& path) {
            return "kestro-agent: cannot write to log file " + path + ": " + cause +
                   "; logging to standard error\n";
        };
    };
    auto refused = [](const std::string& path) {
        return "Refusing log file " + path + ": not a regular file; logging to standard error\n";
    };
    const struct {
        const char* path;  // under the test directory unless absolute
        std::function<std::string(const std::string&)> note;
    } cases[] = {
        {"missing-dir/a.log", cannotWrite("No such file or directory")},
        {"", refused},
        {"/dev/full", refused},
    };
    for (const auto& c : cases) {
        logFilePath = c.path[0] == '/' ? c.path : dir.file(c.path);
        if (*c.path == '\0') logFilePath = dir.path();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        logMessage("INFO", "still shown", true);
        logMessage("ERROR", "and this", false);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();

        // The cause once, then every line.
        const std::string note = c.note(logFilePath);
        ASSERT_GT(err.size(), note.size()) << c.path;
        EXPECT_EQ(err.substr(0, note.size()), note);
        std::string lines = err.substr(note.size());
        ASSERT_GE(lines.size(), 23u) << err;
        EXPECT_NE(lines.find(" - INFO - still shown\n"), std::string::npos) << err;
        EXPECT_NE(lines.find(" - ERROR - and this\n"), std::string::npos) << err;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << err;
        // -d still echoes on standard output.
        EXPECT_EQ(out.substr(23), " - INFO - still shown\n") << c.path;
    }
    EXPECT_EQ(access(dir.file("missing-dir").c_str(), F_OK), -1);

    // Once the log can be written again, nothing more goes to standard error.
    logFilePath = dir.file("a.log");
    testing::internal::CaptureStderr();
    logMessage("INFO", "back", false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(logEntries(logFilePath), std::vector<std::string>{"INFO back"});
}

// A user who can write the log's directory puts something there in the log's name: root's
// lines, with text the server chose, must not land in a file that user picked.
TEST_F(LogMessage, RefusesALogAnotherUserCouldHaveLaidOut) {
    const std::string secret = dir.file("root-only");
    const std::string logPath = dir.file("a.log");
    int reader = -1;  // the read end of the FIFO, held while the agent logs
    const struct {
        const char* name;
        std::function<bool()> make;  // false when the fixture could not be laid out
        const char* reason;
    } cases[] = {
        {"a link to a root-only file",
         [&] { return symlink(secret.c_str(), logPath.c_str()) == 0; }, "a symbolic link"},
        {"a dangling link", [&] { return symlink(dir.file("new").c_str(), logPath.c_str()) == 0; },
         "a symbolic link"},
        {"a FIFO no one reads", [&] { return mkfifo(logPath.c_str(), 0644) == 0; },
         "not a regular file"},
        {"a FIFO someone reads",
         [&] {
             if (mkfifo(logPath.c_str(), 0644) != 0) return false;
             reader = open(logPath.c_str(), O_RDONLY | O_NONBLOCK);
             return reader >= 0;
         },
         "not a regular file"},
        {"a user's file",
         [&] {
             writeFile(logPath, "");
             return chown(logPath.c_str(), 4242, 4242) == 0;
         },
         "owned by uid 4242, not root"},
        {"a second name of a root-only file",
         [&] { return link(secret.c_str(), logPath.c_str()) == 0; }, "has 2 hard links"},
    };
    for (const auto& c : cases) {
        // A line that lands in a log clears the last cause, so each case notes its own.
        logFilePath = dir.file("fine.log");
        logMessage("INFO", "fine", false);
        logFilePath = logPath;
        std::remove(logPath.c_str());
        writeFile(secret, "root only\n");
        chmod(secret.c_str(), 0600);
        ASSERT_TRUE(c.make()) << c.name;
        testing::internal::CaptureStderr();
        logMessage("INFO", "one", false);
        logMessage("ERROR", "two", false);
        std::string err = testing::internal::GetCapturedStderr();
        const std::string note =
            "Refusing log file " + logPath + ": " + c.reason + "; logging to standard error\n";
        EXPECT_EQ(err.substr(0, note.size()), note) << c.name << "\n" << err;
        EXPECT_EQ(err.find(note, 1), std::string::npos) << c.name << ": noted once";
        EXPECT_NE(err.find(" - INFO - one\n"), std::string::npos) << c.name << "\n" << err;
        EXPECT_NE(err.find(" - ERROR - two\n"), std::string::npos) << c.name << "\n" << err;
        EXPECT_EQ(readFile(secret), "root only\n") << c.name;
        EXPECT_EQ(access(dir.file("new").c_str(), F_OK), -1) << c.name;
        if (reader >= 0) {
            char buffer[256];
            EXPECT_LE(read(reader, buffer, sizeof buffer), 0) << c.name << ": nothing written";
            close(reader);
            reader = -1;
        }
    }

    // A log that was fine and is swapped for a link while the agent holds it open: the next
    // line opens the path again and refuses it.
    std::remove(logPath.c_str());
    logMessage("INFO", "held", false);
    ASSERT_EQ(symlink(secret.c_str(), dir.file("swap").c_str()), 0);
    ASSERT_EQ(rename(dir.file("swap").c_str(), logPath.c_str()), 0);
    testing::internal::CaptureStderr();
    logMessage("INFO", "after the swap", false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err.rfind("Refusing log file " + logPath + ": a symbolic link; logging to standard error\n",
                  0),
        0u)
        << err;
    EXPECT_EQ(readFile(secret), "root only\n");
}

TEST_F(LogMessage, CreatesTheLogReadableByOwnerAndGroupOnly) {
    static const struct {
        mode_t umask;
        mode_t existing;  // 0: no log yet
        mode_t expected;
    } cases[] = {
        {022, 0, 0640},    {0, 0, 0640},
        {077, 0, 0600},  // the umask may take bits away, never add them
        {022, 0644, 0644}, {022, 0600, 0600},
    };
    mode_t savedMask = umask(022);
    for (const auto& c : cases) {
        std::remove(logFilePath.c_str());
        if (c.existing) {
            writeFile(logFilePath, "");
            chmod(logFilePath.c_str(), c.existing);
        }
        umask(c.umask);
        logMessage("INFO", "x", false);
        EXPECT_EQ(modeOf(logFilePath), c.expected)
            << "umask " << std::oct << c.umask << " existing " << c.existing;
    }
    umask(savedMask);
}

TEST_F(LogMessage, DebugEchoIsColouredOnlyOnATerminalWithoutNoColor) {
    static const struct {
        const char* level;
        const char* colour;
    } levels[] = {
        {"INFO", "\x1b[32m"},   {"DEBUG", "\x1b[36m"}, {"ERROR", "\x1b[31m"},
        {"WARNING", "\x1b[0m"}, {"info", "\x1b[0m"},
    };
    static const struct {
        bool terminal;
        const char* noColor;  // nullptr: unset
        bool coloured;
    } cases[] = {
        {true, nullptr, true},   {true, "", true},   {true, "1", false},
        {false, nullptr, false}, {false, "", false}, {false, "1", false},
    };
    for (const auto& c : cases) {
        std::remove(logFilePath.c_str());
        std::string out = outputOfChild(c.terminal, [&] {
            if (c.noColor) {
                setenv("NO_COLOR", c.noColor, 1);
            } else {
                unsetenv("NO_COLOR");
            }
            for (const auto& level : levels) logMessage(level.level, "hello", true);
        });
        // The echo is the log's own line, with or without the level's colour around it.
        std::string expected;
        std::istringstream logged(readFile(logFilePath));
        size_t i = 0;
        for (std::string line; std::getline(logged, line); ++i) {
            ASSERT_LT(i, std::size(levels));
            EXPECT_NE(line.find(std::string(" - ") + levels[i].level + " - hello"),
                      std::string::npos);
            expected += c.coloured ? levels[i].colour + line + "\n\x1b[0m" : line + "\n";
        }
        EXPECT_EQ(i, std::size(levels));
        EXPECT_EQ(out, expected) << (c.terminal ? "terminal" : "pipe") << ", NO_COLOR "
                                 << (c.noColor ? c.noColor : "unset");
    }
}
