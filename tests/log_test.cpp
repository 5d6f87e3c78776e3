#include "log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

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

TEST(LogMessage, AppendsOneLinePerCallAndRecreatesARemovedFile) {
    TempDir dir;
    ScopedLogFile scopedLog(dir.file("a.log"));
    testing::internal::CaptureStdout();
    logMessage("DEBUG", "first", false);
    logMessage("ERROR", "second", false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(logEntries(logFilePath), (std::vector<std::string>{"DEBUG first", "ERROR second"}));

    ASSERT_EQ(unlink(logFilePath.c_str()), 0);
    logMessage("INFO", "third", false);
    EXPECT_EQ(logEntries(logFilePath), std::vector<std::string>{"INFO third"});
}

TEST(LogMessage, DebugEchoColoursAndResets) {
    TempDir dir;
    ScopedLogFile scopedLog(dir.file("a.log"));
    static const struct {
        const char* level;
        const char* colour;
    } cases[] = {
        {"INFO", "\x1b[32m"},   {"DEBUG", "\x1b[36m"}, {"ERROR", "\x1b[31m"},
        {"WARNING", "\x1b[0m"}, {"info", "\x1b[0m"},
    };
    for (const auto& c : cases) {
        writeFile(logFilePath, "");
        testing::internal::CaptureStdout();
        logMessage(c.level, "hello", true);
        std::string out = testing::internal::GetCapturedStdout();
        std::string line = readFile(logFilePath);
        EXPECT_NE(line.find(std::string(" - ") + c.level + " - hello\n"), std::string::npos);
        EXPECT_EQ(out, std::string(c.colour) + line + "\x1b[0m") << c.level;
    }
}

TEST(LogMessage, UnwritableLogStillEchoes) {
    TempDir dir;
    ScopedLogFile scopedLog(dir.file("missing-dir/a.log"));
    testing::internal::CaptureStdout();
    logMessage("INFO", "still shown", true);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" - INFO - still shown\n\x1b[0m"), std::string::npos);
    EXPECT_EQ(access(dir.file("missing-dir").c_str(), F_OK), -1);

    logFilePath = dir.path();  // a directory; the guard above restores the path
    testing::internal::CaptureStdout();
    logMessage("INFO", "x", false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
