// Run once, check the configuration, start-up splay: additions that change nothing when unused.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "log.h"
#include "remote_actions.h"
#include "support/harness.h"
#include "support/test_server.h"

using namespace testing_support;

namespace {

// A value distinctive enough to search for: the configuration check must report the token as set
// without this text turning up anywhere in its output.
const char kToken[] = "tok-extras-5a5a";

// Gives each test a fresh directory, because the framework builds a new fixture object per test.
// The agent binary is run with that directory as its working directory, so it finds
// kestro-agent.conf by its bare name. Cases looped within one test still share the directory, its
// log included.
class OperatorExtrasTest : public testing::Test {
  protected:
    void configure(std::vector<std::pair<std::string, std::string>> extra, bool withToken = true) {
        // The cycle's status goes here rather than to the machine's /run.
        extra.emplace_back("status_file", dir_.file("status.json"));
        writeAgentConfig(dir_, withToken ? kToken : "", extra);
        // Set explicitly so that the mode does not depend on the umask of the test run.
        chmod(dir_.file("kestro-agent.conf").c_str(), 0600);
    }
    std::string logPath() const { return dir_.file("agent.log"); }

    TempDir dir_;
};

}  // namespace

TEST_F(OperatorExtrasTest, OnceRunsOneFullCycleAndExitsZero) {
    // A pause after the cycle would take check_interval: 30 s, far beyond the bound below
    // however loaded the machine is.
    configure({{"check_interval", "30"}});
    TestServer server;
    server.respondNothingToDo();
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
        EXPECT_LT(took, 15.0) << label << ": no pause after the cycle";
        EXPECT_EQ(countMessage(logPath(), "Running scheduled API check..."), 1) << label;
        // All three stages asked the server.
        EXPECT_EQ(server.requestsTo("/api/agent/execution-check").size(), 1u) << label;
        EXPECT_EQ(server.requestsTo("/api/blocklist/pending-unblocks").size(), 1u) << label;
        EXPECT_EQ(server.requestsTo("/api/agent/list-files").size(), 1u) << label;
        EXPECT_EQ(result.out.empty(), args.size() == 1)
            << label << ": echo only with the debug flag";
    }
}

// Exit status 2 separates a bad command line from a cycle that failed, which gives 1. A repeated
// --once is refused as well, and the log count shows that no cycle began before the refusal.
TEST_F(OperatorExtrasTest, OnceWithOtherWordsIsAWrongCommandLine) {
    configure({});
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--once", "x"}, {"--once", "--once"}}) {
        ProcessResult result = runAgentBinary(args, dir_.path());
        EXPECT_EQ(result.exitStatus, 2) << testing::PrintToString(args);
        EXPECT_EQ(countMessage(logPath(), "Running scheduled API check..."), 0);
    }
}

TEST_F(OperatorExtrasTest, CheckConfigListsTheValuesInUseAndEachProblem) {
    static const struct {
        std::vector<std::pair<std::string, std::string>> extra;
        bool withToken;
        int status;
        std::vector<std::string> listed;    // lines on standard output
        std::vector<std::string> problems;  // standard error, line by line
    } cases[] = {
        {{},
         true,
         0,
         {"api_url: localhost", "auth_token: set", "check_interval: 30", "splay: 0",
          "command_timeout: 0", "max_response_size: 134217728",
          // The test entry names the test CA in SSL_CERT_FILE, which the search honours first.
          "ca_file: (not set: the system store " KESTRO_CERT_DIR "/ca.pem)",
          "https_proxy: (not set: direct)", "metrics_file: (not set)", "backup_keep: 10",
          "Configuration OK"},
         {}},
        {{{"check_interval", "12"}, {"splay", "60"}, {"command_timeout", "300"}},
         true,
         0,
         {"check_interval: 12", "splay: 60", "command_timeout: 300", "Configuration OK"},
         {}},
        // What the running agent would make of each value, beside the problem.
        {{{"check_interval", "5m"}, {"splay", "-1"}, {"command_timeout", "abc"}},
         true,
         0,
         {"check_interval: 5 (read from \"5m\")",
          "splay: 0 (\"-1\" is negative; the agent uses the default)",
          "command_timeout: 0 (\"abc\" is invalid; the agent uses the default)",
          "Configuration OK, with 3 warnings"},
         {"kestro-agent.conf:4: warning: check_interval '5m': not a plain number of seconds "
          "(digits only, as in 300)",
          "kestro-agent.conf:5: warning: splay '-1': must not be negative",
          "kestro-agent.conf:6: warning: command_timeout 'abc': not a plain number of seconds "
          "(digits only, as in 300)"}},
        {{},
         false,
         1,
         {"auth_token: missing", "Configuration has 1 problem"},
         {"kestro-agent.conf: auth_token is not set"}},
    };
    for (const auto& c : cases) {
        configure(c.extra, c.withToken);
        ProcessResult result = runAgentBinary({"--check-config"}, dir_.path());
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.out.rfind("Configuration file: kestro-agent.conf\n", 0), 0u) << result.out;
        EXPECT_NE(result.out.find("log_file: " + logPath() + "\n"), std::string::npos);
        for (const auto& line : c.listed) {
            EXPECT_NE(result.out.find(line + "\n"), std::string::npos) << line << "\n"
                                                                       << result.out;
        }
        std::string problems;
        for (const auto& line : c.problems) problems += line + "\n";
        EXPECT_EQ(result.err, problems);
        EXPECT_EQ(result.out.find(kToken), std::string::npos);
        EXPECT_EQ(readFile(logPath()), "") << "no log line";
        EXPECT_FALSE(std::filesystem::exists(dir_.file("status.json")));
    }
}

// Covers both spellings of the path option, placed before and after --check-config. The relative
// names resolve against the test's directory, which is the agent's working directory.
TEST_F(OperatorExtrasTest, CheckConfigWithAPathOption) {
    writeConfig(dir_.file("other.conf"), {{"api_url", "mgmt.example"}, {"auth_token", "x"}});
    chmod(dir_.file("other.conf").c_str(), 0600);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--check-config", "-c", "other.conf"}, {"--config=other.conf", "--check-config"}}) {
        ProcessResult result = runAgentBinary(args, dir_.path());
        EXPECT_EQ(result.exitStatus, 0);
        // Searching for both lines as one string also requires api_url to follow the header
        // directly.
        EXPECT_NE(result.out.find("Configuration file: other.conf\napi_url: mgmt.example\n"),
                  std::string::npos);
        EXPECT_EQ(result.err, "");
    }
    // With a file that cannot be opened there are no values to list, so the exact comparison
    // allows only the header and the problem count.
    ProcessResult missing = runAgentBinary({"--check-config", "-c", "nope.conf"}, dir_.path());
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.out, "Configuration file: nope.conf\nConfiguration has 1 problem\n");
    EXPECT_EQ(missing.err, "nope.conf: cannot be opened: No such file or directory\n");
}

// node_exporter's textfile collector reads only *.prom files; any other name is written in
// vain. That is a warning, not a problem: the check still passes.
TEST_F(OperatorExtrasTest, CheckConfigWarnsOfAMetricsFileNodeExporterIgnores) {
    static const struct {
        const char* metricsFile;  // in the test's directory; "" leaves the key out
        bool warned;
    } cases[] = {
        {"", false},
        {"kestro_agent.prom", false},
        {"kestro_agent.txt", true},
        {"kestro_agent.prom.tmp", true},
        {"prom", true},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> extra;
        std::string metrics = dir_.file(c.metricsFile);
        if (*c.metricsFile) extra.emplace_back("metrics_file", metrics);
        configure(extra);
        ProcessResult result = runAgentBinary({"--check-config"}, dir_.path());
        EXPECT_EQ(result.exitStatus, 0) << c.metricsFile << result.err;
        EXPECT_NE(
            result.out.find(c.warned ? "Configuration OK, with 1 warning\n" : "Configuration OK\n"),
            std::string::npos)
            << c.metricsFile;
        std::string warning = c.warned ? "kestro-agent.conf: warning: metrics_file '" + metrics +
                                             "' does not end in '.prom', so node_exporter's "
                                             "textfile collector ignores it\n"
                                       : "";
        EXPECT_EQ(result.err, warning) << c.metricsFile;
    }
}

// The check refuses exactly what a start refuses: each mistake an operator wrote, on its own in
// a good configuration, is a refusal for --check-config and --once alike, or a warning that
// both pass (and --strict fails).
TEST_F(OperatorExtrasTest, TheCheckRefusesWhatAStartRefusesAndNoMore) {
    TestServer server;
    server.respondNothingToDo();
    static const struct {
        const char* line;
        const char* problem;  // after "k.conf:5: "
        bool refused;
    } cases[] = {
        {"api_url=https://manage.example.com:8443/api",
         "api_url 'https://manage.example.com:8443/api': must be a host name only, but holds a "
         "scheme, a port and a path",
         true},
        {"api_url=manage.example.com      # host name only...",
         "api_url 'manage.example.com      # host name only...': must be a host name only, but "
         "holds a blank and a '#' (a comment needs a line of its own)",
         true},
        {"api_url=https://x", "api_url 'https://x': must be a host name only, but holds a scheme",
         true},
        {"check_interval=5m",
         "warning: check_interval '5m': not a plain number of seconds (digits only, as in 300)",
         false},
        {"check_intervall=60",
         "warning: unknown key 'check_intervall'; did you mean 'check_interval' (seconds between "
         "the end of one check cycle and the start of the next)?",
         false},
        {"auth-token=abc",
         "warning: unknown key 'auth-token'; did you mean 'auth_token' (the agent's credential, "
         "sent as Token)?",
         false},
        {"auth_token=x",
         "warning: repeated key 'auth_token' (first on line 2); the last one counts", false},
        {"check_interval 60", "warning: neither a comment nor key=value (no '=')", false},
        {"log_file=/nonexistent/dir/k.log",
         "warning: log_file '/nonexistent/dir/k.log': directory /nonexistent/dir does not exist",
         false},
        {"command_timeout=abc",
         "warning: command_timeout 'abc': not a plain number of seconds (digits only, as in 300)",
         false},
    };
    for (const auto& c : cases) {
        // The mistake stands on line 5, after a good configuration that leaves its key out.
        bool onApiUrl = std::string(c.line).rfind("api_url", 0) == 0;
        writeFile(dir_.file("k.conf"), std::string("# kestro-agent\nauth_token=x\n") +
                                           (onApiUrl ? "#\n" : "api_url=localhost\n") +
                                           "status_file=" + dir_.file("status.json") + "\n" +
                                           c.line + "\n");
        chmod(dir_.file("k.conf").c_str(), 0600);
        ProcessResult result = runAgentBinary({"--check-config", "-c", "k.conf"}, dir_.path());
        EXPECT_EQ(result.exitStatus, c.refused ? 1 : 0) << c.line;
        EXPECT_EQ(result.err, "k.conf:5: " + std::string(c.problem) + "\n") << c.line;
        ProcessResult quiet =
            runAgentBinary({"--check-config", "--quiet", "-c", "k.conf"}, dir_.path());
        EXPECT_EQ(quiet.exitStatus, c.refused ? 1 : 0) << c.line;
        EXPECT_EQ(quiet.out, "") << c.line;
        ProcessResult strict =
            runAgentBinary({"--check-config", "--strict", "-c", "k.conf"}, dir_.path());
        EXPECT_EQ(strict.exitStatus, 1) << c.line << ": --strict fails on warnings too";
        // The start agrees: a refusal stops it before any request, a warning does not.
        server.clearRequests();
        ProcessResult once = runAgentBinary({"--once", "-c", "k.conf"}, dir_.path());
        EXPECT_EQ(once.exitStatus, c.refused ? 1 : 0) << c.line << "\n" << once.err;
        EXPECT_EQ(server.requests().empty(), c.refused) << c.line;
    }
}

// The agent may choose any whole number of seconds from 0 to 2, so the test reads the chosen wait
// from the log and holds the measured time against it.
TEST_F(OperatorExtrasTest, SplayDelaysTheFirstCheck) {
    configure({{"splay", "2"}, {"check_interval", "30"}});
    auto start = std::chrono::steady_clock::now();
    AgentProcess agent({}, dir_.path());
    // The time limit leaves ample room for the longest wait of 2 s plus start-up.
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 1, 10000));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::string> entries = logEntries(logPath());
    // Must be an ASSERT, since entries 2 and 3 are indexed below and a shorter log would be read
    // out of bounds.
    ASSERT_GE(entries.size(), 4u);
    bool waited = false;
    for (int seconds = 0; seconds <= 2; ++seconds) {
        if (entries[2] ==
            "INFO Waiting " + std::to_string(seconds) + "s before the first check (splay)") {
            waited = true;
            // Only a lower bound, as the measured time includes start-up. If the log says 2s, at
            // least 1.95 s must have passed; the 0.05 s absorbs timing inaccuracy.
            EXPECT_GE(took, seconds - 0.05);
        }
    }
    EXPECT_TRUE(waited) << entries[2];
    EXPECT_EQ(entries[3], "INFO Running scheduled API check...");
}

TEST_F(OperatorExtrasTest, InvalidSplayWarnsAndCountsAsZero) {
    // Three ways to be invalid: not a number, negative, and too large for a 32-bit int, whose
    // maximum is 2147483647.
    for (const char* value : {"later", "-3", "99999999999"}) {
        // Emptied before the agent starts; otherwise the message from the previous value would
        // satisfy the wait at once and the entry positions would be off.
        writeFile(logPath(), "");
        configure({{"splay", value}});
        AgentProcess agent({}, dir_.path());
        ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 1, 5000))
            << value;
        std::vector<std::string> entries = logEntries(logPath());
        ASSERT_GE(entries.size(), 4u);
        // Only the beginning is compared, because the text after "Error: " may differ with the
        // kind of mistake.
        EXPECT_EQ(
            entries[2].rfind("WARNING Invalid 'splay' in config. Using default (0s). Error: ", 0),
            0u)
            << entries[2];
        // The check follows the warning directly, so no waiting line is logged when splay falls
        // back to zero.
        EXPECT_EQ(entries[3], "INFO Running scheduled API check...");
    }
}

namespace {

// A stand-in systemctl whose behaviour a test writes as shell text, the log in the fakes'
// directory and the command time-out put back afterwards.
class CommandTimeout : public testing::Test {
  protected:
    // May be called repeatedly in one test to change the behaviour between commands. Scripts can
    // write to $dir, the directory that fake_.file() names, which is how process ids get back to
    // the test.
    void systemctl(const std::string& script) {
        fake_.add("systemctl", script);
        fake_.installOnPath();
    }

    // Runs command as a cycle would under command_timeout=limit.
    static bool runWithin(const std::string& command, int limit) {
        // Builds the runner and calls it at once; the result tells whether the command succeeded.
        // A limit of 0 means no time-out.
        return commandRunnerFor({{}, limit}, nullptr)(command, false);
    }

    // Must stay declared before log_, whose initializer calls fake_.file(): members are
    // constructed in declaration order and destroyed in reverse, so the directory also outlives
    // the log redirection.
    FakeTools fake_;
    ScopedLogFile log_{fake_.file("agent.log")};
};

// A missing or empty pid file counts as not gone, so a test cannot pass merely because the process
// never started or has not yet written its id.
bool processGone(const std::string& pidFile) {
    std::string text = readFile(pidFile);
    if (text.empty()) return false;
    // Signal 0 delivers nothing and only probes whether the process exists. A killed process that
    // has not been reaped still answers, which is why callers poll this through waitUntil instead
    // of asking once.
    return kill(std::stoi(text), 0) != 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_F(CommandTimeout, StopsTheCommandAndEverythingItStarted) {
    // The shell records its own id ($$) and that of a background sleep ($!), then waits, so both
    // are alive when the 1 s limit expires. Stopping only the shell would leave the sleep running
    // for 30 s.
    systemctl("echo $$ > \"$dir/shell.pid\"\nsleep 30 &\necho $! > \"$dir/child.pid\"\nwait\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runWithin("systemctl restart hung", 1));
    double took = secondsSince(start);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 7.0);  // at most the limit and the grace time
    // The full comparison also shows that a time-out is logged once and not followed by a "Command
    // failed" entry.
    EXPECT_EQ(
        logEntries(logFilePath),
        (std::vector<std::string>{"INFO Executing command: systemctl restart hung",
                                  "ERROR Command timed out after 1s: systemctl restart hung"}));
    EXPECT_TRUE(waitUntil([&] { return processGone(fake_.file("shell.pid")); }, 2000));
    EXPECT_TRUE(waitUntil([&] { return processGone(fake_.file("child.pid")); }, 2000))
        << "the whole process group is stopped";
}

TEST_F(CommandTimeout, KillsACommandThatIgnoresTerm) {
    // An ignored signal stays ignored in programs the shell starts, so each sleep survives SIGTERM
    // as well, and the endless loop never exits by itself. Only SIGKILL can end it.
    systemctl("trap '' TERM\necho $$ > \"$dir/shell.pid\"\nwhile :; do sleep 1; done\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runWithin("systemctl stubborn", 1));
    double took = secondsSince(start);
    EXPECT_GE(took, 5.9);  // 1 s limit plus the 5 s grace after SIGTERM
    EXPECT_LT(took, 9.0);
    EXPECT_TRUE(waitUntil([&] { return processGone(fake_.file("shell.pid")); }, 2000));
}

TEST_F(CommandTimeout, CommandsWithinTheLimitBehaveAsWithout) {
    // The same scripts run with limit 0 and limit 5 must give identical results. The failure
    // numbers are raw wait statuses, with the exit code in the high byte: exit 2 gives 2 * 256 =
    // 512, and 137 (128 + signal 9) gives 35072.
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
        // Each case compares the whole log, so entries of the previous case must not remain.
        std::remove(logFilePath.c_str());
        // The capture redirects the file descriptor itself, so it also catches what the child
        // process writes. It has to be ended by GetCapturedStdout before the next case starts
        // another.
        testing::internal::CaptureStdout();
        bool ok = runWithin("systemctl x", c.limit);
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
    EXPECT_FALSE(runWithin("service-does-not-exist", 5));
    // The shell's exit code for a command not found is 127, and 127 * 256 = 32512: running under a
    // limit must not turn this into a different status.
    EXPECT_EQ(logEntries(logFilePath).back(),
              "ERROR Command failed (32512): service-does-not-exist");
}

// Two runs: the first shows that the configured limit reaches the commands and that one time-out
// does not stop those queued after it; the second shows that an unreadable limit falls back to
// none.
TEST_F(OperatorExtrasTest, CommandTimeoutFromTheConfiguration) {
    TestServer server;
    server.respond(
        "/api/agent/execution-check", 200,
        R"({"executions":[{"command":"systemctl hang"},{"command":"systemctl after"}]})");
    FakeTools fake;
    // exec replaces the shell with sleep for the argument hang; any other argument exits 0 at
    // once.
    fake.add("systemctl", "[ \"$1\" = hang ] && exec sleep 30\nexit 0\n");
    fake.installOnPath();

    configure({{"command_timeout", "1"}});
    // The 20 s allowed here is shorter than the 30 s sleep, so a run in which command_timeout had
    // no effect could not finish in time.
    ProcessResult result = runAgentBinary({"--once"}, dir_.path(), 20000);
    EXPECT_EQ(result.exitStatus, 1) << "a command that timed out fails its stage";
    EXPECT_EQ(countMessage(logPath(), "Command timed out after 1s: systemctl hang"), 1);
    EXPECT_EQ(countMessage(logPath(), "Command succeeded: systemctl after"), 1);

    configure({{"command_timeout", "soon"}});
    // Emptied so that the entry position checked below counts from the start of the second run.
    writeFile(logPath(), "");
    // Replaces the earlier answer with an empty queue; with no limit in force, the hanging command
    // would otherwise run for its full 30 s.
    server.respond("/api/agent/execution-check", 200, R"({"executions":[]})");
    result = runAgentBinary({"--once"}, dir_.path(), 20000);
    // at() throws if the log is too short, which fails the test instead of reading past the end.
    // The text after "Error: " is what the standard library's stoi exception reports for a value
    // without digits.
    EXPECT_EQ(logEntries(logPath()).at(2),
              "WARNING Invalid 'command_timeout' in config. Using default (0s). Error: stoi");
}
