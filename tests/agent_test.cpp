// The entry point as operators meet it: the real binary, its command line, exit statuses,
// start-up lines and the check cycle's rhythm.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "build_info.h"
#include "command_line.h"
#include "config.h"
#include "kestro-agent.h"
#include "log.h"
#include "support/harness.h"
#include "support/test_server.h"
#include "version.h"

using namespace testing_support;

namespace {

// Distinctive text, so that finding it in an output or a log can only mean the token itself was
// written there.
const char kToken[] = "tok-e2e-9f8e7d";

// Runs the binary in a directory of its own that already holds a valid configuration. A test that
// needs other entries calls configure again before it starts the agent, which reads
// kestro-agent.conf from that working directory when no path is given.
class AgentBinaryTest : public testing::Test {
  protected:
    void SetUp() override { configure({}); }

    // Writes kestro-agent.conf in the working directory with the extra entries appended.
    void configure(std::vector<std::pair<std::string, std::string>> extra, bool withToken = true) {
        // The cycle's status goes here rather than to the machine's /run.
        extra.emplace_back("status_file", dir_.file("status.json"));
        writeAgentConfig(dir_, withToken ? kToken : "", extra);
    }

    std::string logPath() const { return dir_.file("agent.log"); }

    // Looks at all three places a run writes text to: both streams and the log. The log is the
    // fixture's own, so a run with another configuration's log is not covered.
    void expectTokenNowhere(const ProcessResult& result) const {
        EXPECT_EQ(result.out.find(kToken), std::string::npos);
        EXPECT_EQ(result.err.find(kToken), std::string::npos);
        EXPECT_EQ(readFile(logPath()).find(kToken), std::string::npos);
    }

    TempDir dir_;
};

}  // namespace

// The expected texts come from the functions linked into the test, so the loop only proves that
// the binary prints the same. The checks on versionText() before it therefore pin the wording
// itself; rfind with position 0 makes the first one a prefix test.
TEST_F(AgentBinaryTest, HelpAndVersionTouchNothing) {
    // The first line is the one scripts have always read; the second names the TLS library.
    EXPECT_EQ(versionText().rfind("kestro-agent " KESTRO_VERSION "\nOpenSSL ", 0), 0u)
        << versionText();
    EXPECT_NE(versionText().find(" (the system's library)\n"), std::string::npos) << versionText();
    static const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, usageText()},
        {{"-h"}, usageText()},
        {{"--version"}, versionText()},
        {{"-V"}, versionText()},
    };
    for (const auto& c : cases) {
        ProcessResult result = runAgentBinary(c.args, dir_.path());
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(result.exitStatus, 0) << label;
        EXPECT_EQ(result.out, c.out) << label;
        EXPECT_EQ(result.err, "") << label;
        EXPECT_FALSE(std::filesystem::exists(logPath())) << label;
    }
}

// The fixture's configuration is valid and a server is listening, so a run that got past its
// command line would leave a log line, a status file or a request behind. Status 2 sets misuse
// apart from the 1 that failed runs end with.
TEST_F(AgentBinaryTest, AMisuseEndsWithTwoBeforeAnythingIsRead) {
    TestServer server;
    static const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"status"}, "unknown command 'status' (did you mean '--status'?)"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"unblock"}, "'unblock' needs <IP>"},
        {{"block", "1.2.3.4"}, "'block' needs <IP> <Description>"},
        {{"Block", "1.2.3.4", "x"}, "unknown command 'Block'"},
        {{"--help", "x"}, "'--help' takes no arguments, but got 'x'"},
        {{"-d", "--once", "--once"}, "'--once' cannot be combined with '--once'"},
        // The configuration named is not even opened.
        {{"-c", "/nonexistent.conf", "unblock"}, "'unblock' needs <IP>"},
        {{"status", "\x1b]0;title\a"}, "unknown command 'status' (did you mean '--status'?)"},
        {{"\x1b[2J"}, "unknown command '\\x1b[2J'"},
    };
    // The last two cases carry terminal escapes. An unknown command is echoed with its ESC byte
    // spelled out as the four characters \x1b, and a word after an unknown command is not echoed
    // at all.
    for (const auto& c : cases) {
        ProcessResult result = runAgentBinary(c.args, dir_.path(), 5000);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(result.exitStatus, 2) << label;
        EXPECT_EQ(result.out, "") << label;
        EXPECT_EQ(result.err, "kestro-agent: " + std::string(c.error) + "\n" + usageText())
            << label;
        EXPECT_FALSE(std::filesystem::exists(logPath())) << label << ": no log line";
        EXPECT_FALSE(std::filesystem::exists(dir_.file("status.json"))) << label;
    }
    EXPECT_TRUE(server.requests().empty()) << "no cycle, no report";
}

// Two configurations exist at once, each with its own log: the fixture's in the working directory
// and this one elsewhere. Which log gets the lines shows which configuration was read.
TEST_F(AgentBinaryTest, ServiceModeTakesAConfigurationPath) {
    TempDir other;
    std::string otherLog = writeAgentConfig(
        other, kToken, {{"check_interval", "30"}, {"status_file", other.file("status.json")}});
    std::string otherConf = other.file("kestro-agent.conf");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-c", otherConf}, {"--config=" + otherConf, "-d"}, {"-d", "--config", otherConf}}) {
        // Emptied before each start, so that the awaited message and entry 0 belong to this run
        // and not to the previous argument order.
        writeFile(otherLog, "");
        AgentProcess agent(args, dir_.path());
        std::string label = testing::PrintToString(args);
        ASSERT_TRUE(agent.waitForMessage(otherLog, "Running scheduled API check...", 1)) << label;
        EXPECT_EQ(logEntries(otherLog).at(0), "INFO Using config file: " + otherConf) << label;
        EXPECT_TRUE(agent.alive()) << label << ": the service pauses for the interval";
        EXPECT_FALSE(std::filesystem::exists(logPath())) << label << ": ./kestro-agent.conf unread";
        agent.stop();
    }
}

TEST_F(AgentBinaryTest, UnknownKeysAreWarnedRightAfterTheLogFileLine) {
    configure({{"check_intervall", "5"}, {"auth-token", "x"}});
    ProcessResult result = runAgentBinary({"--once"}, dir_.path());
    EXPECT_EQ(result.exitStatus, 1) << "no server: every stage failed";
    auto entries = logEntries(logPath());
    // Must stop the test when it fails, since the entries are indexed up to 4 below. Entry 0 is
    // not compared here.
    ASSERT_GE(entries.size(), 5u);
    EXPECT_EQ(entries[1], "INFO Log file set to: " + logPath());
    // Lines 1-3 are api_url, log_file and the token.
    EXPECT_EQ(entries[2],
              "WARNING Unknown key 'check_intervall' in kestro-agent.conf line 4; ignored");
    EXPECT_EQ(entries[3], "WARNING Unknown key 'auth-token' in kestro-agent.conf line 5; ignored");
    EXPECT_EQ(entries[4], "INFO Running scheduled API check...");
}

// With a token, the empty argument list would start the service loop; without one it has to return
// like the report does. The whole log is compared, so the error must be its only line and even the
// usual "Using config file" line must be absent.
TEST_F(AgentBinaryTest, MissingTokenEndsWithStatusOneInBothModes) {
    configure({}, false);
    TestServer server;
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"unblock", "1.2.3.4"}}) {
        // A configuration without a token is refused before it could name a status file.
        writeFile(logPath(), "");
        ProcessResult result = runAgentBinary(args, dir_.path());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(
            logEntries(logPath()),
            std::vector<std::string>{"ERROR Missing API URL or authentication token in config!"});
    }
    EXPECT_TRUE(server.requests().empty());
}

// With no configuration to name a log file, the error can only go to the built-in path under
// /var/log. Creating the mount namespace takes privileges, so the test fails at the command itself
// when run without them.
TEST_F(AgentBinaryTest, UnopenableConfigIsLoggedToTheDefaultLog) {
    // A private mount namespace with a scratch /var/log keeps the machine's own log untouched.
    std::string command = "unshare -m sh -c 'mount -t tmpfs none /var/log && cd " + dir_.path() +
                          " && " KESTRO_AGENT_BIN
                          " -c /nonexistent/k.conf; echo $? > status;"
                          " cp /var/log/kestro-agent.log default.log'";
    // The shell's result is that of the last command, cp, so this only proves that the log was
    // there to copy. The agent's own status is read from the status file. The copy has to be made
    // inside the namespace, because the scratch mount is gone once the shell ends.
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(readFile(dir_.file("status")), "1\n");
    EXPECT_EQ(logEntries(dir_.file("default.log")),
              std::vector<std::string>{"ERROR Could not open config file: /nonexistent/k.conf"});
}

// Three spellings of one report must reach the server with the same body, in the order the runs
// were made. A fourth run, an unblock that fails, shows the other exit status. All four append to
// the same log.
TEST_F(AgentBinaryTest, ReportModeExitStatusTellsWhetherTheReportArrived) {
    TestServer server;
    server.respond("/api/blocklist/report", 200, "");
    ProcessResult delivered =
        runAgentBinary({"block", "203.0.113.9", "ssh brute force", "-d"}, dir_.path());
    // The options may now stand before the report words too.
    ProcessResult before =
        runAgentBinary({"-d", "block", "203.0.113.9", "ssh brute force"}, dir_.path());
    EXPECT_EQ(before.exitStatus, 0);
    // A firewall hook passes on all of its words; those after the description are dropped.
    ProcessResult hook = runAgentBinary(
        {"block", "203.0.113.9", "ssh brute force", "LF_SSHD", "5", "3600"}, dir_.path());
    EXPECT_EQ(hook.exitStatus, 0) << hook.err;
    // Stops here unless each run sent exactly one request, as the indexes 0 to 2 below stand for
    // the runs in order.
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests().at(1).body, server.requests().at(0).body);
    EXPECT_EQ(server.requests().at(2).body, server.requests().at(0).body);
    EXPECT_EQ(delivered.exitStatus, 0);
    // Spaces are sent as %20, and the version is the one the test was built with. This body also
    // settles the other two, which were compared with it above.
    EXPECT_EQ(
        server.requests().at(0).body,
        "agent=kestro-agent&comment=ssh%20brute%20force&ip=203.0.113.9&version=" KESTRO_VERSION);
    // -d after the report words still switches on the debug listing and its echo.
    EXPECT_NE(delivered.out.find("DEBUG -   Header: Token: ********"), std::string::npos);
    EXPECT_NE(delivered.out.find("Blocked IP: 203.0.113.9 successfully reported."),
              std::string::npos);
    expectTokenNowhere(delivered);

    // Without -d nothing is echoed, so the failure shows only in the exit status and the log.
    ProcessResult lost = runAgentBinary({"unblock", "203.0.113.9"}, dir_.path());
    EXPECT_EQ(lost.exitStatus, 1);
    EXPECT_EQ(lost.out, "");
    auto entries = logEntries(logPath());
    // Counted from the end, because the log already holds the lines of the three earlier runs.
    EXPECT_EQ(entries.back(),
              "ERROR \u274C API request failed while reporting unblocked IP: 203.0.113.9");
    EXPECT_EQ(entries.at(entries.size() - 3), "INFO Log file set to: " + logPath());
    EXPECT_EQ(entries.at(entries.size() - 4), "INFO Using config file: kestro-agent.conf");
    expectTokenNowhere(lost);
}

// No server runs here, so each cycle fails, and waiting for a second one shows that failures do
// not end the service. The SIGTERM must then bring a clean exit and a last "Stopped" line.
TEST_F(AgentBinaryTest, ServiceModeCyclesUntilStopped) {
    configure({{"check_interval", "1"}});
    AgentProcess agent({"-d"}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 2));
    EXPECT_TRUE(agent.alive());
    // One signal: stop() also signals the group, and a second SIGTERM ends the agent at once.
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    EXPECT_TRUE(waitUntil([&] { return !agent.alive(); }, 5000));
    // The agent has already ended by now; this collects its exit status and output.
    ProcessResult result = agent.stop(0);
    EXPECT_EQ(result.exitStatus, 0) << "a stop is a clean end";
    auto lines = readLog(logPath());
    // Three start-up lines and the final "Stopped" are the least a run can have written, and the
    // indexes below rely on them.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back().message, "Stopped");
    EXPECT_EQ(lines[0].message, "Using config file: kestro-agent.conf");
    EXPECT_EQ(lines[1].message, "Log file set to: " + logPath());
    EXPECT_EQ(lines[2].message, "Running scheduled API check...");
    // The debug echo, plain: standard output is no terminal here.
    EXPECT_NE(result.out.find(" - INFO - Running scheduled API check...\n"), std::string::npos);
    // Colour codes begin with an ESC byte, so none may appear when the output is captured.
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    expectTokenNowhere(result);
}

namespace {

// The milliseconds of each log line's own time stamp with message, in order: the agent's clock,
// which a test that polls the log late cannot skew.
std::vector<long long> stampsOf(const std::string& log, const std::string& message) {
    std::vector<long long> stamps;
    std::string text = readFile(log);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() < 23 || line.find(" - " + message) == std::string::npos) continue;
        std::tm local{};
        if (!strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &local)) continue;
        local.tm_isdst = -1;
        stamps.push_back(static_cast<long long>(std::mktime(&local)) * 1000 +
                         std::stoi(line.substr(20, 3)));
    }
    return stamps;
}

}  // namespace

// A cycle that itself lasts a second (the first answer comes after one), against a server with
// nothing to do: counted from the cycle's end, the next cycle starts 1 + 2 s after the first,
// counted from its start it would start after 2 s. A SIGSTOP and SIGCONT in the pause change
// neither.
TEST_F(AgentBinaryTest, PauseIsCountedFromTheEndOfTheCycleAndSurvivesStopContinue) {
    TestServer server;
    server.respondNothingToDo();
    CannedResponse slow;
    slow.body = R"({"executions":[]})";
    slow.delayMs = 1000;
    server.respond("/api/agent/execution-check", slow);
    configure({{"check_interval", "2"}});
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 1));
    // Into the pause: the cycle's last request has been answered.
    ASSERT_TRUE(
        waitUntil([&] { return server.requestsTo("/api/agent/list-files").size() >= 1; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(agent.pid(), SIGSTOP);
    kill(agent.pid(), SIGCONT);
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 2, 30000));
    std::vector<long long> starts = stampsOf(logPath(), "Running scheduled API check...");
    ASSERT_GE(starts.size(), 2u);
    double gap = (starts[1] - starts[0]) / 1000.0;
    EXPECT_GE(gap, 2.95) << "the pause is counted from the end of the cycle";
    EXPECT_LT(gap, 15.0);
}

// Five cycles have to appear before the wait gives up. An interval that fell back to the default
// of 30 seconds would show only the first.
TEST_F(AgentBinaryTest, ZeroOrNegativeIntervalRunsCyclesBackToBack) {
    TestServer server;
    server.respondNothingToDo();  // a failing server makes the pause back off
    for (const char* interval : {"0", "-7"}) {
        // Emptied for each interval, so that the cycles of the first value are not counted for the
        // second.
        writeFile(logPath(), "");
        configure({{"check_interval", interval}});
        AgentProcess agent({}, dir_.path());
        EXPECT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 5, 5000))
            << interval;
    }
}

// The values follow std::stoi in base 10: leading whitespace and a sign are accepted and reading
// ends at the first character that is no digit, so "45abc" gives 45 and "0x10" gives 0. No digits
// at all ("abc", "- 5") or a value outside int (2147483648) gives the default of 30 and a warning.
TEST(ReadCheckInterval, ConversionAndFallback) {
    static const struct {
        const char* value;  // nullptr: key absent
        int seconds;
        bool warns;
    } cases[] = {
        {nullptr, 30, false},
        {"45", 45, false},
        {"45abc", 45, false},
        {"+3", 3, false},
        {"-5", -5, false},
        {"0", 0, false},
        {"2147483647", 2147483647, false},
        {"2147483648", 30, true},
        {"-2147483649", 30, true},
        {"abc", 30, true},
        {"- 5", 30, true},
        {"0x10", 0, false},
        {"\v12", 12, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ScopedLogFile scopedLog(dir.file("a.log"));
        writeFile(dir.file("c.conf"),
                  c.value ? std::string("check_interval=") + c.value + "\n" : "");
        ConfigParser config;
        ASSERT_TRUE(config.loadConfig(dir.file("c.conf")));
        EXPECT_EQ(readCheckInterval(config, false), c.seconds) << (c.value ? c.value : "absent");
        std::vector<std::string> expected;
        if (c.warns) {
            expected.push_back(
                "WARNING Invalid 'check_interval' in config. Using default (30s). Error: stoi");
        }
        // The whole log is compared, so a value that converts, or an absent key, must leave it
        // empty.
        EXPECT_EQ(logEntries(logFilePath), expected) << (c.value ? c.value : "absent");
    }
}

namespace {

// An empty handler rather than SIG_IGN: an ignored signal would not interrupt the sleep, and the
// default action of SIGUSR1 would end the test process.
void ignoreSignal(int) {}

// An absolute time on the monotonic clock, as pauseUntil takes a deadline and not a duration.
timespec secondsFromNow(double seconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The sum may pass one second, which the next two lines carry over: 980,000,000 ns plus 0.05 s
    // is 1,030,000,000, so tv_sec grows by 1 and tv_nsec becomes 30,000,000. Ten seconds is
    // 10,000,000,000 ns, more than 32 bits hold, hence long long.
    long long nanos = deadline.tv_nsec + static_cast<long long>(seconds * 1e9);
    deadline.tv_sec += nanos / 1000000000LL;
    deadline.tv_nsec = nanos % 1000000000LL;
    return deadline;
}

// Sends signal to this thread after delayMs, from a helper thread.
std::thread signalLater(int signal, int delayMs) {
    // Taken before the helper starts; inside the lambda it would name the helper thread itself.
    pthread_t self = pthread_self();
    return std::thread([self, signal, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // Aimed at the one thread, since a signal sent to the process could be delivered to the
        // helper and leave the pause undisturbed. The caller must join the returned thread while
        // it is still running itself.
        pthread_kill(self, signal);
    });
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The signal comes about 0.2 s into a one-second pause. Taking the interruption for the end would
// return near 0.2 s; sleeping the full second again would take about 1.2 s, which the upper bound
// still allows.
TEST(PauseUntil, ResumesAfterASignalThatIsNoReload) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: the sleep sees EINTR
    struct sigaction old {};
    sigaction(SIGUSR1, &action, &old);
    std::thread interrupter = signalLater(SIGUSR1, 200);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pauseUntil(secondsFromNow(1)));
    double slept = secondsSince(start);
    // Joined before the old action is put back: a signal arriving after that could meet the
    // default action and end the process.
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(slept, 0.99);
    EXPECT_LT(slept, 1.5);
}

TEST(PauseUntil, EndsAtOnceForAReload) {
    struct sigaction old {};
    // Only reads the current action, as installReloadHandler sets the new one itself; the last
    // line of the test restores it.
    sigaction(SIGHUP, nullptr, &old);
    installReloadHandler();

    std::thread interrupter = signalLater(SIGHUP, 200);
    auto start = std::chrono::steady_clock::now();
    // True tells the caller that a reload ended the pause, and not the deadline ten seconds away.
    EXPECT_TRUE(pauseUntil(secondsFromNow(10)));
    double slept = secondsSince(start);
    interrupter.join();
    // Just below the helper's 200 ms, because its delay begins before start is read.
    EXPECT_GE(slept, 0.19);
    EXPECT_LT(slept, 2.0);
    // The request stays until it is taken: a pause that starts after it does not sleep.
    EXPECT_TRUE(pauseUntil(secondsFromNow(10)));
    // Taking the request also clears it, so the second call finds none and the next pause runs to
    // its deadline and returns false.
    EXPECT_TRUE(takeReloadRequest());
    EXPECT_FALSE(takeReloadRequest());
    EXPECT_FALSE(pauseUntil(secondsFromNow(0.05)));
    // A deadline already passed returns at once.
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pauseUntil(secondsFromNow(-1)));
    EXPECT_LT(secondsSince(start), 0.05);

    // Later tests in this process get the earlier handling of SIGHUP back.
    sigaction(SIGHUP, &old, nullptr);
}
