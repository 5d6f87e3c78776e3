// Where the agent's lines go besides (or instead of) the log file: the journal under systemd
// (log_target), the terminal of a person who runs it in the foreground, and the unit's quiet
// configuration check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

using namespace testing_support;

namespace {

// The lines of text, without their line feeds.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The journal's lines as the log reader shows the file's: "<level> <message>", each checked
// for the priority its level has.
std::vector<std::string> journalEntries(const std::string& err) {
    static const std::map<std::string, std::string> priorities = {
        {"ERROR", "3"}, {"WARNING", "4"}, {"INFO", "6"}, {"DEBUG", "7"}};
    std::vector<std::string> entries;
    for (const std::string& line : linesOf(err)) {
        size_t close = line.find('>');
        size_t dash = line.find(" - ");
        if (line[0] != '<' || close == std::string::npos || dash == std::string::npos) {
            ADD_FAILURE() << "not a journal line: " << line;
            continue;
        }
        std::string level = line.substr(close + 1, dash - close - 1);
        EXPECT_EQ(line.substr(1, close - 1), priorities.at(level)) << line;
        entries.push_back(level + " " + line.substr(dash + 3));
    }
    return entries;
}

class LogTarget : public testing::Test {
  protected:
    void SetUp() override {
        // A cycle with a line of each level the agent writes: the refused token warns, a stage
        // fails, the rest is information.
        server_.respond("/api/agent/execution-check", 401, "");
        server_.respond("/api/blocklist/pending-unblocks", 500, "");
        server_.respond("/api/agent/list-files", 200, R"({"tracked_files": {}})");
    }

    // The log written by one --once with log_target set to target (unset when empty).
    std::string configure(const std::string& target) {
        std::vector<std::pair<std::string, std::string>> extra;
        if (!target.empty()) extra.emplace_back("log_target", target);
        std::string log = writeAgentConfig(dir_, "log-target-token", extra);
        std::remove(log.c_str());
        return log;
    }

    TempDir dir_;
    TestServer server_;
};

}  // namespace

TEST_F(LogTarget, JournalAndBothWriteThePrioritisedLinesAndLeaveTheFileAsItWas) {
    std::string log = configure("file");
    ProcessResult file = runAgentBinary({"--once"}, dir_.path());
    std::vector<std::string> fileEntries = logEntries(log);
    ASSERT_GT(fileEntries.size(), 3u);
    EXPECT_EQ(file.err, "");
    for (const char* level : {"INFO ", "WARNING ", "ERROR "}) {
        EXPECT_NE(std::find_if(fileEntries.begin(), fileEntries.end(),
                               [&](const std::string& e) { return e.rfind(level, 0) == 0; }),
                  fileEntries.end())
            << level;
    }
    // Unset, outside systemd: the file alone, as before the setting existed.
    configure("");
    EXPECT_EQ(runAgentBinary({"--once"}, dir_.path()).err, "");
    EXPECT_EQ(logEntries(log), fileEntries);

    configure("journal");
    ProcessResult journal = runAgentBinary({"--once"}, dir_.path());
    EXPECT_EQ(journalEntries(journal.err), fileEntries);
    EXPECT_EQ(access(log.c_str(), F_OK), -1) << "journal alone writes no file";

    configure("both");
    ProcessResult both = runAgentBinary({"--once"}, dir_.path());
    EXPECT_EQ(journalEntries(both.err), fileEntries);
    EXPECT_EQ(logEntries(log), fileEntries);
    EXPECT_EQ(file.out, "");
}

// auto is both exactly when standard error is the stream systemd named in JOURNAL_STREAM.
TEST_F(LogTarget, AutoFindsTheJournalByItsDeviceAndInode) {
    std::string log = configure("auto");
    static const struct {
        const char* stream;  // the shell's word for JOURNAL_STREAM
        bool journal;
    } cases[] = {
        {"$(stat -L -c %d:%i /dev/stderr)", true},
        {"$(stat -L -c %d:%i /dev/stdout)", false},  // a stream, but not standard error
        {"1:2", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::remove(log.c_str());
        std::string script =
            std::string("JOURNAL_STREAM=") + c.stream + " exec " + KESTRO_AGENT_BIN + " --once";
        pid_t pid = startProcess("/bin/sh", {"-c", script}, dir_.path(), dir_.file("out"),
                                 dir_.file("err"));
        EXPECT_EQ(waitOrKill(pid, 60000), 1) << c.stream << ": the server fails two stages";
        std::vector<std::string> entries = logEntries(log);
        EXPECT_FALSE(entries.empty()) << c.stream;
        std::string err = readFile(dir_.file("err"));
        if (c.journal) {
            EXPECT_EQ(journalEntries(err), entries) << c.stream;
        } else {
            EXPECT_EQ(err, "") << c.stream;
        }
    }
}

TEST_F(LogTarget, AnUnknownTargetIsAProblemAndTheDefaultAtRunTime) {
    std::string log = configure("syslog");
    ProcessResult check = runAgentBinary({"--check-config"}, dir_.path());
    EXPECT_EQ(check.exitStatus, 0) << "the agent starts with it: a warning";
    EXPECT_EQ(check.err,
              "kestro-agent.conf:5: warning: log_target 'syslog': must be file, journal, both or "
              "auto\n");
    EXPECT_NE(check.out.find("\nlog_target: syslog\n"), std::string::npos) << check.out;

    runAgentBinary({"--once"}, dir_.path());
    EXPECT_EQ(countMessage(log, "Invalid 'log_target' in config. Using default (auto)."), 1);
}

// The unit's check before each start: its problems go to the journal, the listing does not.
TEST_F(LogTarget, QuietCheckPrintsTheProblemsOnly) {
    configure("");
    ProcessResult fine = runAgentBinary({"--check-config", "--quiet"}, dir_.path());
    EXPECT_EQ(fine.exitStatus, 0);
    EXPECT_EQ(fine.out, "");
    EXPECT_EQ(fine.err, "");

    writeAgentConfig(dir_, "", {{"check_interval", "often"}});
    ProcessResult loud = runAgentBinary({"--check-config"}, dir_.path());
    ProcessResult quiet = runAgentBinary({"--check-config", "-q"}, dir_.path());
    EXPECT_EQ(quiet.exitStatus, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(linesOf(quiet.err),
              (std::vector<std::string>{
                  "kestro-agent.conf:4: warning: check_interval 'often': not a plain number of "
                  "seconds (digits only, as in 300)",
                  "kestro-agent.conf: auth_token is not set"}));
    EXPECT_EQ(quiet.err, loud.err);
    EXPECT_NE(loud.out, "");
}

// A person who runs the agent in the foreground sees each ERROR line without opening the log;
// a script whose standard error is a file or a pipe gets what it got before.
TEST_F(LogTarget, ErrorsReachATerminalInTheForegroundModes) {
    std::string log = configure("");
    static const struct {
        std::vector<std::string> args;
        bool withToken;
    } runs[] = {
        {{"--once"}, true},
        {{"unblock", "192.0.2.7"}, true},
        {{}, false},  // a service start that fails
    };
    for (const auto& run : runs) {
        writeAgentConfig(dir_, run.withToken ? "log-target-token" : "");
        std::remove(log.c_str());
        ProcessResult onTerminal = runAgentOnTerminal(run.args, dir_.path());
        std::vector<std::string> errors;
        for (const LogLine& line : readLog(log)) {
            if (line.level == "ERROR") errors.push_back(" - ERROR - " + line.message);
        }
        ASSERT_FALSE(errors.empty()) << testing::PrintToString(run.args);
        std::vector<std::string> shown = linesOf(onTerminal.err);
        ASSERT_EQ(shown.size(), errors.size()) << testing::PrintToString(run.args) << "\n"
                                               << onTerminal.err;
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_NE(shown[i].find(errors[i]), std::string::npos) << shown[i];
            EXPECT_EQ(shown[i].size(), 23 + errors[i].size()) << "the log's own line";
        }
        std::remove(log.c_str());
        EXPECT_EQ(runAgentBinary(run.args, dir_.path()).err, "")
            << testing::PrintToString(run.args);
    }
}
