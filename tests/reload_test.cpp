// SIGHUP: the configuration is read again between two cycles, never inside one; an unusable
// one is refused and the old one kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/child_process.h"
#include "support/harness.h"
#include "support/process_state.h"

using namespace testing_support;

namespace {

const char kOldToken[] = "tok-before-reload";
const char kNewToken[] = "tok-after-reload";

class ReloadTest : public testing::Test {
  protected:
    void configure(const std::string& token,
                   std::vector<std::pair<std::string, std::string>> extra) {
        extra.emplace_back("status_file", dir_.file("status.json"));
        writeAgentConfig(dir_, token, extra);
    }
    std::string logPath() const { return dir_.file("agent.log"); }

    // The tokens the server saw, in order, from request number `from` on.
    std::vector<std::string> tokensSince(size_t from) const {
        std::vector<std::string> tokens;
        auto requests = server_.requests();
        for (size_t i = from; i < requests.size(); ++i) {
            auto values = requests[i].headerValues("Token");
            tokens.push_back(values.empty() ? "" : values[0]);
        }
        return tokens;
    }

    // Index of the first log entry equal to entry at or after from; -1 when none.
    static int indexOf(const std::vector<std::string>& entries, const std::string& entry,
                       size_t from = 0) {
        for (size_t i = from; i < entries.size(); ++i) {
            if (entries[i] == entry) return static_cast<int>(i);
        }
        return -1;
    }

    TempDir dir_;
    TestServer server_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_F(ReloadTest, AGoodConfigurationTakesEffectFromTheNextCycle) {
    configure(kOldToken, {{"check_interval", "60"}});
    AgentProcess agent({}, dir_.path());
    // The status file is written once the cycle is over.
    ASSERT_TRUE(waitUntil([&] { return !readFile(dir_.file("status.json")).empty(); }));
    size_t before = server_.requests().size();
    EXPECT_EQ(tokensSince(0), std::vector<std::string>(before, kOldToken));

    std::string newLog = dir_.file("new.log");
    writeConfig(dir_.file("kestro-agent.conf"), {{"api_url", "localhost"},
                                                 {"auth_token", kNewToken},
                                                 {"log_file", newLog},
                                                 {"check_interval", "1"},
                                                 {"colour", "blue"},
                                                 {"status_file", dir_.file("status.json")}});
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    // The 60 s pause is cut short: the reload is done at once, and the new interval (1 s,
    // counted from the end of the last cycle) starts the next cycle within about a second.
    ASSERT_TRUE(
        agent.waitForMessage(newLog, "Configuration reloaded from kestro-agent.conf", 1, 5000));
    EXPECT_LT(secondsSince(sent), 2.0);
    ASSERT_TRUE(agent.waitForMessage(newLog, "Running scheduled API check...", 2, 5000));
    EXPECT_LT(secondsSince(sent), 4.0);
    EXPECT_TRUE(agent.alive()) << "SIGHUP no longer ends the agent";

    EXPECT_EQ(logEntries(logPath()).back(), "INFO Log file set to: " + newLog);
    auto entries = logEntries(newLog);
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0], "INFO Configuration reloaded from kestro-agent.conf");
    EXPECT_EQ(entries[1], "WARNING Unknown key 'colour' in kestro-agent.conf line 5; ignored");
    EXPECT_EQ(entries[2], "INFO Running scheduled API check...");
    auto after = tokensSince(before);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after, std::vector<std::string>(after.size(), kNewToken));

    // Every other signal keeps its default action.
    EXPECT_EQ(agent.stop(SIGUSR1).exitStatus, 128 + SIGUSR1);
}

TEST_F(ReloadTest, AnUnusableConfigurationIsRefusedAndTheOldOneKept) {
    configure(kOldToken, {{"check_interval", "1"}});
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 1));

    static const struct {
        const char* text;  // null: the file is removed
        const char* error;
    } cases[] = {
        {"api_url=localhost\n",
         "Configuration not reloaded from kestro-agent.conf: api_url or auth_token is missing; "
         "the previous one stays in use"},
        {nullptr,
         "Configuration not reloaded from kestro-agent.conf: cannot open it (No such file or "
         "directory); the previous one stays in use"},
        // Values --check-config refuses, and so a start: a reload takes none. (A bad value
        // that a start reads as its default, such as check_interval=soon, is a warning.)
        {"api_url=https://localhost\nauth_token=tok-after-reload\n",
         "Configuration not reloaded from kestro-agent.conf: api_url 'https://localhost': must be "
         "a host name only, but holds a scheme; the previous one stays in use"},
        {"api_url=localhost\nauth_token=tok-after-reload\nmanaged_paths=etc\n",
         "Configuration not reloaded from kestro-agent.conf: managed_paths 'etc': 'etc' is no "
         "absolute path; the previous one stays in use"},
        {"api_url=localhost\nauth_token=tok-after-reload\nca_file=/nonexistent/ca.pem\n",
         "Configuration not reloaded from kestro-agent.conf: ca_file '/nonexistent/ca.pem': "
         "cannot be read: No such file or directory; the previous one stays in use"},
    };
    for (const auto& c : cases) {
        if (c.text) {
            writeFile(dir_.file("kestro-agent.conf"), c.text);
        } else {
            unlink(dir_.file("kestro-agent.conf").c_str());
        }
        int cycles = countMessage(logPath(), "Running scheduled API check...");
        size_t before = server_.requests().size();
        ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
        ASSERT_TRUE(agent.waitForMessage(logPath(), c.error, 1, 5000)) << c.error;
        ASSERT_TRUE(
            agent.waitForMessage(logPath(), "Running scheduled API check...", cycles + 2, 5000));
        auto after = tokensSince(before);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after, std::vector<std::string>(after.size(), kOldToken)) << c.error;
        EXPECT_GE(indexOf(logEntries(logPath()), std::string("ERROR ") + c.error), 0);
    }
    EXPECT_TRUE(agent.alive());
}

TEST_F(ReloadTest, ASighupInsideACycleWaitsForItsEnd) {
    TempDir bin;
    makeFakeTool(bin.path(), "systemctl", "sleep 2\nexit 0\n");
    ScopedPath path(bin.path() + ":/usr/bin:/bin");
    server_.respond("/api/agent/execution-check", 200,
                    R"({"executions":[{"command":"systemctl slow"}]})");
    CannedResponse slowAnswer;
    slowAnswer.body = R"({"pending_unblocks":[]})";
    slowAnswer.delayMs = 1000;
    server_.respond("/api/blocklist/pending-unblocks", slowAnswer);
    server_.respond("/api/agent/list-files", 200, R"({"tracked_files":{}})");

    // Without a time limit the command runs through system(); with one, the agent waits on it
    // itself. Neither wait may be cut short, nor the request in flight.
    for (const char* limit : {"0", "20"}) {
        writeFile(logPath(), "");
        configure(kOldToken, {{"check_interval", "60"}, {"command_timeout", limit}});
        AgentProcess agent({}, dir_.path());
        ASSERT_TRUE(agent.waitForMessage(logPath(), "Executing command: systemctl slow", 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
        ASSERT_TRUE(agent.waitForMessage(logPath(), "Command succeeded: systemctl slow", 1, 5000))
            << limit;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);  // inside the delayed request
        ASSERT_TRUE(agent.waitForMessage(logPath(), "Configuration reloaded from kestro-agent.conf",
                                         1, 5000))
            << limit;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto entries = logEntries(logPath());
        int end = indexOf(entries, "INFO No updates required. Skipping request.");
        int reloaded = indexOf(entries, "INFO Configuration reloaded from kestro-agent.conf");
        ASSERT_GE(end, 0) << limit << ": the cycle ran to its end";
        EXPECT_EQ(reloaded, end + 1) << limit << ": the reload follows the cycle";
        EXPECT_EQ(countMessage(logPath(), "Configuration reloaded from kestro-agent.conf"), 1)
            << limit << ": two requests in one cycle make one reload";
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.rfind("ERROR", 0), std::string::npos) << limit << ": " << entry;
        }
        EXPECT_EQ(server_.requestsTo("/api/blocklist/pending-unblocks").size(), 1u);
        server_.clearRequests();
        agent.stop();
    }
}

TEST_F(ReloadTest, ASighupDoesNotStretchACommandsTimeLimit) {
    TempDir bin;
    makeFakeTool(bin.path(), "systemctl", "exec sleep 30\n");
    ScopedPath path(bin.path() + ":/usr/bin:/bin");
    server_.respond("/api/agent/execution-check", 200,
                    R"({"executions":[{"command":"systemctl hang"}]})");
    configure(kOldToken, {{"check_interval", "60"}, {"command_timeout", "6"}});
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Executing command: systemctl hang", 1));
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    ASSERT_TRUE(
        agent.waitForMessage(logPath(), "Command timed out after 6s: systemctl hang", 1, 20000));
    // The limit counts from the start of the command (6 s), not again from the signal (11 s);
    // the margin is for a loaded machine.
    EXPECT_LT(secondsSince(started), 9.0);
    EXPECT_TRUE(
        agent.waitForMessage(logPath(), "Configuration reloaded from kestro-agent.conf", 1, 5000));
}

// "systemctl reload" runs the unit's ExecReload lines in order and fails at the first that
// fails: the check comes before the signal, so a file the agent would refuse fails the reload
// with its reason, and a good one reaches the agent.
TEST_F(ReloadTest, TheUnitsReloadChecksTheFileBeforeItSignals) {
    std::vector<std::string> reload;
    std::string unit =
        readFile(std::string(KESTRO_SOURCE_DIR) + "/packaging/kestro-agent.service.in");
    for (size_t at = 0; at < unit.size();) {
        size_t end = unit.find('\n', at);
        if (end == std::string::npos) end = unit.size();
        std::string line = unit.substr(at, end - at);
        if (line.rfind("ExecReload=", 0) == 0) reload.push_back(line.substr(11));
        at = end + 1;
    }
    ASSERT_EQ(reload.size(), 2u) << unit;
    configure(kOldToken, {{"check_interval", "60"}});
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 1));
    // The unit's lines as systemd would run them here: this build's binary, this configuration,
    // this agent's pid.
    auto runReload = [&]() {
        for (std::string command : reload) {
            auto put = [&](const std::string& from, const std::string& to) {
                size_t at = command.find(from);
                if (at != std::string::npos) command.replace(at, from.size(), to);
            };
            put("@KESTRO_AGENT_PATH@", KESTRO_AGENT_BIN);
            put("/etc/kestro-agent.conf", dir_.file("kestro-agent.conf"));
            put("$MAINPID", std::to_string(agent.pid()));
            pid_t pid = startProcess("/bin/sh", {"-c", command}, dir_.path(), dir_.file("out"),
                                     dir_.file("err"));
            int status = waitOrKill(pid, 30000);
            if (status != 0) return std::make_pair(status, readFile(dir_.file("err")));
        }
        return std::make_pair(0, std::string());
    };
    writeFile(
        dir_.file("kestro-agent.conf"),
        "api_url=https://localhost\nauth_token=tok-after-reload\nlog_file=" + logPath() + "\n");
    auto [refused, why] = runReload();
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(why, dir_.file("kestro-agent.conf") +
                       ":1: api_url 'https://localhost': must be a host name only, but holds a "
                       "scheme\n");
    EXPECT_EQ(countMessage(logPath(), "Configuration reloaded from kestro-agent.conf"), 0);

    configure("tok-after-reload", {{"check_interval", "60"}, {"check_intervall", "1"}});
    auto [accepted, warned] = runReload();
    EXPECT_EQ(accepted, 0) << warned;
    EXPECT_TRUE(
        agent.waitForMessage(logPath(), "Configuration reloaded from kestro-agent.conf", 1, 10000));
    EXPECT_EQ(countMessage(logPath(), "Configuration not reloaded from kestro-agent.conf"), 0);
}
