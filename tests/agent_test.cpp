// The entry point as operators meet it: the real binary, its command line, exit statuses,
// start-up lines and the check cycle's rhythm.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "config.h"
#include "kestro-agent.h"
#include "log.h"
#include "support/harness.h"
#include "version.h"

using namespace testing_support;

namespace {

const char kToken[] = "tok-e2e-9f8e7d";
const char kUsage[] =
    "Usage:\n  ./kestro-agent block <IP> <Description>\n  ./kestro-agent unblock <IP>\n";

class AgentBinaryTest : public testing::Test {
  protected:
    void SetUp() override { configure({}); }

    // Writes kestro-agent.conf in the working directory with the extra entries appended.
    void configure(const std::vector<std::pair<std::string, std::string>>& extra,
                   bool withToken = true) {
        writeAgentConfig(dir_, withToken ? kToken : "", extra);
    }

    std::string logPath() const { return dir_.file("agent.log"); }

    void expectTokenNowhere(const ProcessResult& result) const {
        EXPECT_EQ(result.out.find(kToken), std::string::npos);
        EXPECT_EQ(result.err.find(kToken), std::string::npos);
        EXPECT_EQ(readFile(logPath()).find(kToken), std::string::npos);
    }

    TempDir dir_;
};

}  // namespace

TEST_F(AgentBinaryTest, CommandLinesThatEndAtOnce) {
    static const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        bool readsConfig;
    } cases[] = {
        {{"--help"}, 0, kUsage, "", false},
        {{"-h"}, 0, kUsage, "", false},
        {{"--version"}, 0, "kestro-agent " KESTRO_VERSION "\n", "", false},
        {{"-V"}, 0, "kestro-agent " KESTRO_VERSION "\n", "", false},
        {{"-c", "kestro-agent.conf"}, 2, "", kUsage, true},
        {{"block", "1.2.3.4"}, 2, "", kUsage, true},
        {{"-d", "block", "1.2.3.4", "x"}, 2, "", kUsage, true},
        {{"Block", "1.2.3.4", "x"}, 2, "", kUsage, true},
        {{"--help", "x"}, 2, "", kUsage, true},
    };
    for (const auto& c : cases) {
        writeFile(logPath(), "");
        ProcessResult result = runAgentBinary(c.args, dir_.path());
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(result.exitStatus, c.status) << label;
        if (c.args[0] != "-d") {
            EXPECT_EQ(result.out, c.out) << label;
        }
        EXPECT_EQ(result.err, c.err) << label;
        EXPECT_EQ(countMessage(logPath(), "Running scheduled API check..."), 0) << label;
        EXPECT_EQ(countMessage(logPath(), "Using config file: kestro-agent.conf"),
                  c.readsConfig ? 1 : 0)
            << label;
    }
}

TEST_F(AgentBinaryTest, MissingTokenEndsWithStatusOneInBothModes) {
    configure({}, false);
    TestServer server;
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"unblock", "1.2.3.4"}}) {
        writeFile(logPath(), "");
        ProcessResult result = runAgentBinary(args, dir_.path());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(
            logEntries(logPath()),
            std::vector<std::string>{"ERROR Missing API URL or authentication token in config!"});
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AgentBinaryTest, UnopenableConfigIsLoggedToTheDefaultLog) {
    // A private mount namespace with a scratch /var/log keeps the machine's own log untouched.
    std::string command = "unshare -m sh -c 'mount -t tmpfs none /var/log && cd " + dir_.path() +
                          " && " KESTRO_AGENT_BIN
                          " -c /nonexistent/k.conf; echo $? > status;"
                          " cp /var/log/kestro-agent.log default.log'";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(readFile(dir_.file("status")), "1\n");
    EXPECT_EQ(logEntries(dir_.file("default.log")),
              std::vector<std::string>{"ERROR Could not open config file: /nonexistent/k.conf"});
}

TEST_F(AgentBinaryTest, ReportModeExitStatusTellsWhetherTheReportArrived) {
    TestServer server;
    server.respond("/api/blocklist/report", 200, "");
    ProcessResult delivered =
        runAgentBinary({"block", "203.0.113.9", "ssh brute force", "-d"}, dir_.path());
    EXPECT_EQ(delivered.exitStatus, 0);
    EXPECT_EQ(
        server.requests().at(0).body,
        "agent=kestro-agent&comment=ssh%20brute%20force&ip=203.0.113.9&version=" KESTRO_VERSION);
    // -d after the report words still switches on the debug listing and its echo.
    EXPECT_NE(delivered.out.find("DEBUG -   Header: Token: ********"), std::string::npos);
    EXPECT_NE(delivered.out.find("Blocked IP: 203.0.113.9 successfully reported."),
              std::string::npos);
    expectTokenNowhere(delivered);

    ProcessResult lost = runAgentBinary({"unblock", "203.0.113.9"}, dir_.path());
    EXPECT_EQ(lost.exitStatus, 1);
    EXPECT_EQ(lost.out, "");
    auto entries = logEntries(logPath());
    EXPECT_EQ(entries.back(),
              "ERROR \u274C API request failed while reporting unblocked IP: 203.0.113.9");
    EXPECT_EQ(entries.at(entries.size() - 3), "INFO Log file set to: " + logPath());
    EXPECT_EQ(entries.at(entries.size() - 4), "INFO Using config file: kestro-agent.conf");
    expectTokenNowhere(lost);
}

TEST_F(AgentBinaryTest, ServiceModeCyclesUntilStopped) {
    configure({{"check_interval", "1"}});
    AgentProcess agent({"-d"}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 2));
    EXPECT_TRUE(agent.alive());
    ProcessResult result = agent.stop();
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
    auto lines = readLog(logPath());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "Using config file: kestro-agent.conf");
    EXPECT_EQ(lines[1].message, "Log file set to: " + logPath());
    EXPECT_EQ(lines[2].message, "Running scheduled API check...");
    // The debug echo, plain: standard output is no terminal here.
    EXPECT_NE(result.out.find(" - INFO - Running scheduled API check...\n"), std::string::npos);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    expectTokenNowhere(result);
}

TEST_F(AgentBinaryTest, PauseIsCountedFromTheEndOfTheCycleAndSurvivesStopContinue) {
    configure({{"check_interval", "2"}});
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 1));
    auto first = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(agent.pid(), SIGSTOP);
    kill(agent.pid(), SIGCONT);
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 2, 10000));
    double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    EXPECT_GE(gap, 1.9);
    EXPECT_LT(gap, 5.0);
}

TEST_F(AgentBinaryTest, ZeroOrNegativeIntervalRunsCyclesBackToBack) {
    for (const char* interval : {"0", "-7"}) {
        writeFile(logPath(), "");
        configure({{"check_interval", interval}});
        AgentProcess agent({}, dir_.path());
        EXPECT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 5, 5000))
            << interval;
    }
}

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
        EXPECT_EQ(logEntries(logFilePath), expected) << (c.value ? c.value : "absent");
    }
}

namespace {
void ignoreSignal(int) {}
}  // namespace

TEST(PauseSeconds, ResumesAfterAHandledSignal) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: the sleep sees EINTR
    struct sigaction old {};
    sigaction(SIGUSR1, &action, &old);
    pthread_t self = pthread_self();
    std::thread interrupter([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(self, SIGUSR1);
    });
    auto start = std::chrono::steady_clock::now();
    pauseSeconds(1);
    double slept = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(slept, 0.99);
    EXPECT_LT(slept, 1.5);
}
