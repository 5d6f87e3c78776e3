// Run once, check the configuration, start-up splay: additions that change nothing when unused.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "log.h"
#include "remote_actions.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

const char kToken[] = "tok-extras-5a5a";

class OperatorExtrasTest : public testing::Test {
  protected:
    void configure(const std::vector<std::pair<std::string, std::string>>& extra,
                   bool withToken = true) {
        writeAgentConfig(dir_, withToken ? kToken : "", extra);
    }
    std::string logPath() const { return dir_.file("agent.log"); }

    TempDir dir_;
};

}  // namespace

TEST_F(OperatorExtrasTest, OnceRunsOneFullCycleAndExitsZero) {
    configure({{"check_interval", "1"}});
    TestServer server;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--once"}, {"--once", "-d"}, {"--debug", "--once"}}) {
        server.clearRequests();
        writeFile(logPath(), "");
        auto start = std::chrono::steady_clock::now();
        ProcessResult result = runAgentBinary(args, dir_.path());
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string label = testing::PrintToString(args);
        EXPECT_EQ(result.exitStatus, 0) << label;
        EXPECT_LT(took, 1.0) << label << ": no pause after the cycle";
        EXPECT_EQ(countMessage(logPath(), "Running scheduled API check..."), 1) << label;
        // All three stages asked the server.
        EXPECT_EQ(server.requestsTo("/api/agent/execution-check").size(), 1u) << label;
        EXPECT_EQ(server.requestsTo("/api/blocklist/pending-unblocks").size(), 1u) << label;
        EXPECT_EQ(server.requestsTo("/api/agent/list-files").size(), 1u) << label;
        EXPECT_EQ(result.out.empty(), args.size() == 1)
            << label << ": echo only with the debug flag";
    }
}

TEST_F(OperatorExtrasTest, OnceWithOtherWordsIsAWrongCommandLine) {
    configure({});
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--once", "x"}, {"--once", "--once"}}) {
        ProcessResult result = runAgentBinary(args, dir_.path());
        EXPECT_EQ(result.exitStatus, 2) << testing::PrintToString(args);
        EXPECT_EQ(countMessage(logPath(), "Running scheduled API check..."), 0);
    }
}

TEST_F(OperatorExtrasTest, CheckConfigReportsEffectiveValuesWithoutSideEffects) {
    static const struct {
        std::vector<std::pair<std::string, std::string>> extra;
        bool withToken;
        int status;
        std::vector<std::string> expectedLines;
    } cases[] = {
        {{},
         true,
         0,
         {"api_url: localhost", "auth_token: set", "check_interval: 30", "splay: 0",
          "command_timeout: 0", "Configuration OK"}},
        {{{"check_interval", "12s"}, {"splay", "60"}, {"command_timeout", "300"}},
         true,
         0,
         {"check_interval: 12", "splay: 60", "command_timeout: 300", "Configuration OK"}},
        {{{"check_interval", "soon"}, {"splay", "-1"}},
         true,
         0,
         {"check_interval: 30 (invalid value \"soon\": stoi; the agent uses the default)",
          "splay: 0 (invalid value \"-1\": negative value; the agent uses the default)"}},
        {{}, false, 1, {"auth_token: missing", "Not usable: auth_token is missing"}},
    };
    for (const auto& c : cases) {
        configure(c.extra, c.withToken);
        ProcessResult result = runAgentBinary({"--check-config"}, dir_.path());
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_NE(result.out.find("Configuration file: kestro-agent.conf\n"), std::string::npos);
        EXPECT_NE(result.out.find("log_file: " + logPath() + "\n"), std::string::npos);
        for (const auto& line : c.expectedLines) {
            EXPECT_NE(result.out.find(line + "\n"), std::string::npos) << line << "\n"
                                                                       << result.out;
        }
        EXPECT_EQ(result.out.find(kToken), std::string::npos);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readFile(logPath()), "") << "no log line";
    }
}

TEST_F(OperatorExtrasTest, CheckConfigWithAPathOption) {
    writeConfig(dir_.file("other.conf"), {{"api_url", "mgmt.example"}, {"auth_token", "x"}});
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--check-config", "-c", "other.conf"},
                                               {"--config", "other.conf", "--check-config"}}) {
        ProcessResult result = runAgentBinary(args, dir_.path());
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_NE(result.out.find("Configuration file: other.conf\napi_url: mgmt.example\n"),
                  std::string::npos);
    }
    ProcessResult missing = runAgentBinary({"--check-config", "-c", "nope.conf"}, dir_.path());
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(
        missing.out,
        "Configuration file: nope.conf\nNot usable: the configuration file cannot be opened\n");
}

TEST_F(OperatorExtrasTest, SplayDelaysTheFirstCheck) {
    configure({{"splay", "2"}, {"check_interval", "30"}});
    auto start = std::chrono::steady_clock::now();
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 1, 10000));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::smatch match;
    std::vector<std::string> entries = logEntries(logPath());
    ASSERT_GE(entries.size(), 4u);
    ASSERT_TRUE(std::regex_match(
        entries[2], match, std::regex("INFO Waiting ([0-2])s before the first check \\(splay\\)")))
        << entries[2];
    EXPECT_GE(took, std::stoi(match[1]) - 0.05);
    EXPECT_EQ(entries[3], "INFO Running scheduled API check...");
}

TEST_F(OperatorExtrasTest, InvalidSplayWarnsAndCountsAsZero) {
    for (const char* value : {"later", "-3", "99999999999"}) {
        writeFile(logPath(), "");
        configure({{"splay", value}});
        AgentProcess agent({}, dir_.path());
        ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 1, 5000))
            << value;
        std::vector<std::string> entries = logEntries(logPath());
        ASSERT_GE(entries.size(), 4u);
        EXPECT_EQ(
            entries[2].rfind("WARNING Invalid 'splay' in config. Using default (0s). Error: ", 0),
            0u)
            << entries[2];
        EXPECT_EQ(entries[3], "INFO Running scheduled API check...");
    }
}

namespace {

// A stand-in systemctl whose behaviour a test writes as shell text, the log in the fakes'
// directory and the command time-out put back afterwards.
class CommandTimeout : public testing::Test {
  protected:
    void systemctl(const std::string& script) {
        fake_.add("systemctl", script);
        fake_.installOnPath();
    }

    FakeTools fake_;
    ScopedLogFile log_{fake_.file("agent.log")};
    ScopedCommandTimeout timeout_{0};
};

bool processGone(const std::string& pidFile) {
    std::string text = readFile(pidFile);
    if (text.empty()) return false;
    return kill(std::stoi(text), 0) != 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_F(CommandTimeout, StopsTheCommandAndEverythingItStarted) {
    systemctl("echo $$ > \"$dir/shell.pid\"\nsleep 30 &\necho $! > \"$dir/child.pid\"\nwait\n");
    setCommandTimeout(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runCommand("systemctl restart hung", false));
    double took = secondsSince(start);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 7.0);  // at most the limit and the grace time
    EXPECT_EQ(
        logEntries(logFilePath),
        (std::vector<std::string>{"INFO Executing command: systemctl restart hung",
                                  "ERROR Command timed out after 1s: systemctl restart hung"}));
    EXPECT_TRUE(waitUntil([&] { return processGone(fake_.file("shell.pid")); }, 2000));
    EXPECT_TRUE(waitUntil([&] { return processGone(fake_.file("child.pid")); }, 2000))
        << "the whole process group is stopped";
}

TEST_F(CommandTimeout, KillsACommandThatIgnoresTerm) {
    systemctl("trap '' TERM\necho $$ > \"$dir/shell.pid\"\nwhile :; do sleep 1; done\n");
    setCommandTimeout(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runCommand("systemctl stubborn", false));
    double took = secondsSince(start);
    EXPECT_GE(took, 5.9);  // 1 s limit plus the 5 s grace after SIGTERM
    EXPECT_LT(took, 9.0);
    EXPECT_TRUE(waitUntil([&] { return processGone(fake_.file("shell.pid")); }, 2000));
}

TEST_F(CommandTimeout, CommandsWithinTheLimitBehaveAsWithout) {
    static const struct {
        const char* script;
        int limit;
        bool succeeds;
        const char* outcome;
        const char* output;
    } cases[] = {
        {"echo out-$1\nexit 0\n", 0, true, "INFO Command succeeded: systemctl x", "out-x\n"},
        {"echo out-$1\nexit 0\n", 5, true, "INFO Command succeeded: systemctl x", "out-x\n"},
        {"exit 2\n", 0, false, "ERROR Command failed (512): systemctl x", ""},
        {"exit 2\n", 5, false, "ERROR Command failed (512): systemctl x", ""},
        // The program dies by a signal; sh -c reports that as exit code 137.
        {"kill -9 $$\n", 5, false, "ERROR Command failed (35072): systemctl x", ""},
    };
    for (const auto& c : cases) {
        systemctl(c.script);
        std::remove(logFilePath.c_str());
        setCommandTimeout(c.limit);
        testing::internal::CaptureStdout();
        bool ok = runCommand("systemctl x", false);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.succeeds) << c.script << " limit " << c.limit;
        EXPECT_EQ(logEntries(logFilePath),
                  (std::vector<std::string>{"INFO Executing command: systemctl x", c.outcome}))
            << c.script << " limit " << c.limit;
        EXPECT_EQ(out, c.output) << "the command writes to the agent's own standard output";
    }
}

TEST_F(CommandTimeout, ProgramNotFoundKeepsItsStatus) {
    systemctl("exit 0\n");
    setCommandTimeout(5);
    EXPECT_FALSE(runCommand("service-does-not-exist", false));
    EXPECT_EQ(logEntries(logFilePath).back(),
              "ERROR Command failed (32512): service-does-not-exist");
}

TEST_F(OperatorExtrasTest, CommandTimeoutFromTheConfiguration) {
    TestServer server;
    server.respond(
        "/api/agent/execution-check", 200,
        R"({"executions":[{"command":"systemctl hang"},{"command":"systemctl after"}]})");
    FakeTools fake;
    fake.add("systemctl", "[ \"$1\" = hang ] && exec sleep 30\nexit 0\n");
    fake.installOnPath();

    configure({{"command_timeout", "1"}});
    ProcessResult result = runAgentBinary({"--once"}, dir_.path(), 20000);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(countMessage(logPath(), "Command timed out after 1s: systemctl hang"), 1);
    EXPECT_EQ(countMessage(logPath(), "Command succeeded: systemctl after"), 1);

    configure({{"command_timeout", "soon"}});
    writeFile(logPath(), "");
    server.respond("/api/agent/execution-check", 200, R"({"executions":[]})");
    result = runAgentBinary({"--once"}, dir_.path(), 20000);
    EXPECT_EQ(logEntries(logPath()).at(2),
              "WARNING Invalid 'command_timeout' in config. Using default (0s). Error: stoi");
}
