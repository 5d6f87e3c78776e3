// What a hostile server can do to the log through the real stages: forge lines with line breaks
// and terminal escapes, fill the disk with one message, or nest a document deep enough to
// overflow the stack of the indented dump.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "log.h"
#include "managed_files.h"
#include "remote_actions.h"
#include "support/child_process.h"
#include "support/harness.h"
#include "support/process_state.h"

using nlohmann::json;
using testing_support::LogLine;
using testing_support::readFile;
using testing_support::readLog;
using testing_support::runInChild;
using testing_support::TempDir;
using testing_support::TestServer;

namespace {

// A line break followed by a well-formed line of our own, a screen clear and a window title.
const std::string kForgery = "\n2026-01-01 00:00:00,000 - INFO - forged\x1b[2J\x1b]0;owned\x07\r\t";
// kForgery as it must appear in the log.
const std::string kForgeryEscaped =
    "\\n2026-01-01 00:00:00,000 - INFO - forged\\e[2J\\e]0;owned\\x07\\r\\t";

// Keeps the log in a temporary directory and puts the path back afterwards.
class LogInTempDir : public testing::Test {
  protected:
    TempDir dir_;
    testing_support::ScopedLogFile scopedLog_{dir_.file("agent.log")};
};

class LogForgery : public LogInTempDir {};
class LogSize : public LogInTempDir {};
class JsonDepth : public LogInTempDir {};

bool acceptAll(const std::string&, bool) { return true; }

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST_F(LogForgery, ControlCharactersFromTheServerAreEscaped) {
    TestServer server;
    server.respond("/api/blocklist/unblock-confirm", 200, "{}");
    const std::string notJson = "<html>" + kForgery;
    const struct {
        const char* input;
        std::function<void()> run;
        bool quotesInput;  // the input itself appears in a line (the library's error does not)
    } cases[] = {
        {"command",
         [] {
             json body = {{"executions", {{{"command", "uptime" + kForgery}}}}};
             handleExecutionTargets(body.dump(), false, acceptAll);
         },
         true},
        {"IP", [] { processUnblockRequest("localhost", "tok", 7, "192.0.2.1" + kForgery, false); },
         true},
        {"path",
         [this] {
             json updates = {{"configs",
                              {{{"target_path", dir_.file("f" + kForgery)},
                                {"content", "x"},
                                {"hash", "0"},
                                {"post_update_command", "true" + kForgery}}}}};
             applyConfigUpdates(updates, false, acceptAll);
         },
         true},
        {"list-files body", [&] { parseTrackedFiles(notJson, false); }, true},
        {"get-updates body", [&] { parseConfigUpdates(notJson, false); }, false},
        {"execution-check body", [&] { handleExecutionTargets(notJson, false, acceptAll); }, false},
    };
    for (const auto& c : cases) {
        std::remove(logFilePath.c_str());
        c.run();
        const std::string text = readFile(logFilePath);
        const std::vector<LogLine> lines = readLog(logFilePath);
        ASSERT_FALSE(lines.empty()) << c.input;
        // One message, one line: no continuation line, no line of anyone else's making.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(lines.size()))
            << c.input << ":\n"
            << text;
        EXPECT_EQ(text.find_first_of("\x1b\x07\r"), std::string::npos) << c.input;
        bool quoted = false;
        for (const auto& line : lines) {
            EXPECT_NE(line.message.rfind("forged", 0), 0u) << c.input;
            quoted = quoted || line.message.find(kForgeryEscaped) != std::string::npos;
        }
        EXPECT_EQ(quoted, c.quotesInput) << c.input << ":\n" << text;
    }
}

TEST_F(LogSize, AMillionChangedPathsWriteOneCutLine) {
    TestServer server;
    server.respond("/api/agent/get-updates", 200, "{\"configs\": []}");
    std::set<std::string> paths;
    char name[32];
    for (int i = 0; i < 1000000; ++i) {
        std::snprintf(name, sizeof name, "/srv/site/f%07d", i);
        paths.insert(paths.end(), name);
    }
    fetchConfigUpdates("localhost", "tok", paths, false);

    const std::string prefix = "Requesting updates for files: ";
    const std::string full = prefix + json({{"files", paths}}).dump(4);
    const std::string text = readFile(logFilePath);
    EXPECT_LT(text.size(), 66000u);
    const std::vector<LogLine> lines = readLog(logFilePath);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& message = lines[0].message;
    const size_t kept = 64 * 1024;
    ASSERT_GT(message.size(), kept);
    // Compared without gtest printing megabytes on a failure.
    EXPECT_TRUE(message.compare(0, kept, full, 0, kept) == 0);
    EXPECT_EQ(message.substr(kept), " ... (" + std::to_string(full.size() - kept) + " more bytes)");
}

TEST_F(JsonDepth, DeepDocumentsAreAParseErrorOfTheirStage) {
    const std::string deep = nested(100000);
    const std::string refused = "nested deeper than 512 levels";
    const struct {
        const char* stage;
        std::function<void(const std::string&)> run;
        std::string line;
    } cases[] = {
        {"execution-check",
         [](const std::string& body) { handleExecutionTargets(body, true, acceptAll); },
         "ERROR JSON parsing error in fetchExecutionTargets: " + refused},
        {"pending-unblocks",
         [](const std::string& body) {
             handlePendingUnblocks(body, true, [](std::int64_t, const std::string&) {});
         },
         "ERROR JSON parsing error in fetchPendingUnblocks: " + refused},
        {"list-files", [](const std::string& body) { parseTrackedFiles(body, true); },
         "ERROR JSON parsing error: " + refused + " | Response: " + std::string(100, '[')},
        {"get-updates", [](const std::string& body) { parseConfigUpdates(body, true); },
         "ERROR JSON parsing error: " + refused + " | Response: <200000 bytes>"},
    };
    for (const auto& c : cases) {
        // 100,000 levels: today the indented dump of -d runs out of stack.
        std::remove(logFilePath.c_str());
        int status = runInChild([&] {
            if (!freopen("/dev/null", "w", stdout)) return 98;  // the -d echo is not looked at
            c.run(deep);
            std::fflush(stdout);
            return 0;
        });
        EXPECT_EQ(status, 0) << c.stage << ": exit status (128 + signal) " << status;
        const auto entries = testing_support::logEntries(logFilePath);
        ASSERT_EQ(entries.size(), 1u) << c.stage;
        EXPECT_EQ(entries[0], c.line) << c.stage;

        // 513 levels are refused before any dump, 512 still parse and are shown.
        std::remove(logFilePath.c_str());
        testing::internal::CaptureStdout();
        c.run(nested(513));
        const auto refusedLines = readLog(logFilePath);
        ASSERT_EQ(refusedLines.size(), 1u) << c.stage;
        EXPECT_EQ(refusedLines[0].level, "ERROR") << c.stage;
        EXPECT_NE(refusedLines[0].message.find(refused), std::string::npos) << c.stage;
        std::remove(logFilePath.c_str());
        c.run(nested(512));
        testing::internal::GetCapturedStdout();
        const auto shown = readLog(logFilePath);
        ASSERT_FALSE(shown.empty()) << c.stage;
        EXPECT_EQ(shown[0].level, "DEBUG") << c.stage;
        EXPECT_NE(shown[0].message.find(": [\n    [\n"), std::string::npos) << c.stage;
        for (const auto& line : shown)
            EXPECT_EQ(line.message.find("JSON parsing error"), std::string::npos) << c.stage;
    }
}
