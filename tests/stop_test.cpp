// The stop: SIGTERM or SIGINT lets the command in hand finish, starts nothing new and tells
// what it left out; a second signal ends the agent at once. The back-off of the pause while
// the server fails, and the cause of a request with no response in the status file.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "backoff.h"
#include "kestro-agent.h"
#include "status.h"
#include "stop_request.h"
#include "support/connect_proxy.h"
#include "support/harness.h"
#include "support/test_server.h"

using namespace testing_support;

namespace {

// Uses the steady clock, so a change of the wall clock during a test cannot distort the measured
// time.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class StopTest : public testing::Test {
  protected:
    void SetUp() override {
        server_.respondNothingToDo();
        fake_.add("systemctl",
                  "case \"$1\" in\n"
                  "  slow) sleep 2; echo finished > \"$dir/slow-done\" ;;\n"
                  "  hang) exec sleep 30 ;;\n"
                  "esac\nexit 0\n");
        fake_.installOnPath();
    }
    std::string configure(const std::string& timeout, const std::string& token = "stop-token") {
        return writeAgentConfig(dir_, token,
                                {{"check_interval", "60"},
                                 {"command_timeout", timeout},
                                 {"status_file", dir_.file("status.json")}});
    }
    // The requests to path that carried token: each case's own, whatever an earlier case's
    // agent left in the server.
    std::vector<RecordedRequest> requestsWith(const std::string& path, const std::string& token) {
        std::vector<RecordedRequest> mine;
        for (const RecordedRequest& request : server_.requestsTo(path)) {
            if (request.headerValues("Token") == std::vector<std::string>{token})
                mine.push_back(request);
        }
        return mine;
    }
    // Sends signal to the agent alone (systemd's KillMode=mixed does the same) and reaps it.
    static ProcessResult signalAndReap(AgentProcess& agent, int signal, int timeoutMs,
                                       double& took) {
        auto sent = std::chrono::steady_clock::now();
        kill(agent.pid(), signal);
        EXPECT_TRUE(waitUntil([&] { return !agent.alive(); }, timeoutMs));
        took = secondsSince(sent);
        return agent.stop(0);
    }

    TempDir dir_;
    TestServer server_;
    FakeTools fake_;
};

}  // namespace

TEST_F(StopTest, TheCommandInHandFinishesAndTheRestIsToldNotRun) {
    server_.respond("/api/agent/execution-check", 200, R"({"executions":[
        {"command":"systemctl slow"},{"command":"systemctl next"},{"command":"systemctl last"}]})");
    // With a time limit and without, SIGINT as well as SIGTERM: a shell started the way
    // system() starts one would leave the agent deaf to the SIGINT while it waits.
    static const struct {
        const char* timeout;
        int signal;
    } cases[] = {{"0", SIGTERM}, {"0", SIGINT}, {"20", SIGTERM}, {"20", SIGINT}};
    for (const auto& c : cases) {
        std::string label = std::string(c.timeout) + "/" + strsignal(c.signal);
        // Each case its own token: a request an earlier case's agent left behind is not this
        // case's.
        std::string token = std::string("stop-token-") + c.timeout + "-" + std::to_string(c.signal);
        std::string log = configure(c.timeout, token);
        writeFile(log, "");
        std::remove(fake_.file("slow-done").c_str());
        AgentProcess agent({}, dir_.path());
        ASSERT_TRUE(agent.waitForMessage(log, "Executing command: systemctl slow", 1)) << label;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto sent = std::chrono::steady_clock::now();
        kill(agent.pid(), c.signal);
        // Told when the signal comes, while the command still runs, with a time limit or not.
        const std::string stopping = "Stopping after the command in progress: systemctl slow";
        ASSERT_TRUE(waitUntil(
            [&] {
                return countMessage(log, stopping) > 0 ||
                       !readFile(fake_.file("slow-done")).empty();
            },
            15000))
            << label;
        EXPECT_EQ(countMessage(log, stopping), 1) << label;
        EXPECT_EQ(readFile(fake_.file("slow-done")), "")
            << label << ": told before the command ended";
        EXPECT_TRUE(waitUntil([&] { return !agent.alive(); }, 15000)) << label;
        double took = secondsSince(sent);
        ProcessResult result = agent.stop(0);
        EXPECT_EQ(result.exitStatus, 0) << label;
        EXPECT_EQ(readFile(fake_.file("slow-done")), "finished\n") << label;
        EXPECT_GT(took, 1.0) << label << ": the agent waited for the command";

        std::vector<std::string> entries = logEntries(log);
        std::vector<std::string> tail(entries.end() - std::min<size_t>(entries.size(), 5),
                                      entries.end());
        EXPECT_EQ(tail,
                  (std::vector<std::string>{
                      "INFO Stopping after the command in progress: systemctl slow",
                      "INFO Command succeeded: systemctl slow",
                      "WARNING Not run, the agent is stopping: systemctl next",
                      "WARNING Not run, the agent is stopping: systemctl last", "INFO Stopped"}))
            << label;
        EXPECT_EQ(countMessage(log, "Executing command: systemctl next"), 0) << label;
        EXPECT_TRUE(requestsWith("/api/blocklist/pending-unblocks", token).empty())
            << label << ": no new stage after the stop";
        auto status = nlohmann::json::parse(readFile(dir_.file("status.json")));
        EXPECT_EQ(status.at("last_cycle").at("stages").at(1).at("outcome"), "skipped") << label;
    }
}

TEST_F(StopTest, ASecondSignalEndsTheAgentAtOnce) {
    server_.respond("/api/agent/execution-check", 200,
                    R"({"executions":[{"command":"systemctl hang"}]})");
    std::string log = configure("20");
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(log, "Executing command: systemctl hang", 1));
    kill(agent.pid(), SIGTERM);
    // The second signal must wait until the first has been handled. Pending signals of the same
    // number are not queued, so two sent in quick succession could arrive as one.
    ASSERT_TRUE(agent.waitForMessage(log, "Stopping after the command in progress: systemctl hang",
                                     1, 5000));
    EXPECT_TRUE(agent.alive()) << "the first signal waits for the command";
    double took = 0;
    ProcessResult result = signalAndReap(agent, SIGTERM, 5000, took);
    // 128 plus the signal number is the shell's convention, 143 for SIGTERM. An orderly stop gives
    // 0 instead.
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
    // Far below both the 30 seconds of the sleep and the command_timeout of 20, so neither can
    // have been waited out.
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(countMessage(log, "Stopped"), 0);
}

TEST_F(StopTest, ARequestInFlightEndsAtOnce) {
    CannedResponse slow;
    slow.body = R"({"executions":[]})";
    // Longer than the 5 seconds allowed for the exit, so an agent that waited for the response
    // would fail the test.
    slow.delayMs = 8000;
    server_.respond("/api/agent/execution-check", slow);
    std::string log = configure("20");
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(log, "Running scheduled API check...", 1));
    // The log line comes before the request, so this pause lets the request get under way before
    // the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double took = 0;
    ProcessResult result = signalAndReap(agent, SIGTERM, 5000, took);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_LT(took, 2.0) << "the request is not waited for";
    EXPECT_EQ(logEntries(log).back(), "INFO Stopped");
    EXPECT_TRUE(server_.requestsTo("/api/blocklist/pending-unblocks").empty());
}

// A stop that cuts a request is no failure: no ERROR line, the cycle "stopped" in the status
// file, the failures in a row as they were, the metrics those of the last whole cycle; and
// --status knows that the service has ended. A --once run shows its stopped result.
TEST_F(StopTest, AStopDuringARequestIsNoFailure) {
    for (bool once : {false, true}) {
        std::string label = once ? "--once" : "service";
        TempDir dir;
        std::string token = std::string("stop-request-") + (once ? "once" : "service");
        std::string log = writeAgentConfig(dir, token,
                                           {{"check_interval", "0"},
                                            {"metrics_file", dir.file("agent.prom")},
                                            {"status_file", dir.file("status.json")}});
        int answered = 0;
        // The service's first cycle fails; then a request that the stop cuts.
        server_.respondWith("/api/agent/execution-check", [&](const RecordedRequest& request) {
            CannedResponse response;
            response.body = R"({"executions":[]})";
            if (request.headerValues("Token") != std::vector<std::string>{token}) return response;
            if (!once && answered++ == 0) {
                response.status = 500;
            } else {
                response.delayMs = 8000;
            }
            return response;
        });
        std::vector<std::string> args;
        if (once) args.push_back("--once");
        AgentProcess agent(args, dir.path());
        const pid_t pid = agent.pid();
        ASSERT_TRUE(agent.waitForMessage(log, "Running scheduled API check...", once ? 1 : 2))
            << label;
        ASSERT_TRUE(waitUntil(
            [&] {
                return server_.requestsTo("/api/agent/execution-check").size() >= (once ? 1u : 2u);
            },
            15000))
            << label;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double took = 0;
        ProcessResult result = signalAndReap(agent, SIGTERM, 5000, took);
        EXPECT_EQ(result.exitStatus, once ? 1 : 0) << label;
        EXPECT_LT(took, 2.0) << label << ": the request is not waited for";

        std::vector<LogLine> lines = readLog(log);
        int errors = 0;
        for (const LogLine& line : lines) errors += line.level == "ERROR";
        EXPECT_EQ(errors, once ? 0 : 1) << label << ": only the 500 is an error\n" << readFile(log);
        EXPECT_EQ(lines.back().message, "Stopped") << label;
        auto status = nlohmann::json::parse(readFile(dir.file("status.json")));
        EXPECT_EQ(status.at("last_cycle").at("result"), "stopped") << label;
        EXPECT_EQ(status.at("last_cycle").at("stages").at(0).at("outcome"), "stopped") << label;
        EXPECT_EQ(status.at("last_cycle").at("stages").at(1).at("outcome"), "skipped") << label;
        EXPECT_EQ(status.at("consecutive_failed_cycles"), once ? 0 : 1) << label;
        EXPECT_EQ(status.at("failed_cycles"), once ? 0 : 1) << label;
        std::string metrics = readFile(dir.file("agent.prom"));
        EXPECT_EQ(metrics.find("kestro_agent_failed_cycles_total 2"), std::string::npos)
            << label << "\n"
            << metrics;
        if (once) {
            EXPECT_TRUE(metrics.empty()) << "the stopped run wrote no metrics";
        } else {
            EXPECT_NE(metrics.find("kestro_agent_failed_cycles_total 1\n"), std::string::npos)
                << metrics;
        }

        ProcessResult shown = runAgentBinary({"--status"}, dir.path());
        std::string first = shown.out.substr(0, shown.out.find('\n'));
        if (once) {
            EXPECT_EQ(shown.exitStatus, 0) << shown.out;
            EXPECT_TRUE(first.rfind("Last cycle stopped before its end, ", 0) == 0) << first;
        } else {
            EXPECT_EQ(shown.exitStatus, 3) << shown.out;
            EXPECT_EQ(first, "Not running: the agent that wrote " + dir.file("status.json") +
                                 " (pid " + std::to_string(pid) + ") has ended");
        }
    }
}

TEST(BackOff, DoublesPerFailedCycleUpToTheCeiling) {
    // A failed cycle doubles the interval, with 300 as the ceiling: 30 after 4 failures would be
    // 480 and becomes 300. An interval already above the ceiling stays, as 600 does. After a
    // failure, 0 and -7 count as 1, so 0 after 3 gives 8; without one they come back unchanged.
    // The row with 1000000 failures checks that the doubling does not overflow.
    static const struct {
        int interval;
        int failedInRow;
        long long seconds;
    } cases[] = {
        {30, 0, 30},  {0, 0, 0},     {-7, 0, -7},    {0, 1, 2},         {0, 3, 8},
        {1, 1, 2},    {1, 8, 256},   {1, 9, 300},    {1, 1000000, 300}, {30, 1, 60},
        {30, 4, 300}, {600, 1, 600}, {600, 50, 600}, {-7, 1, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backOffSeconds(c.interval, c.failedInRow), c.seconds)
            << c.interval << " after " << c.failedInRow;
    }
    // The second argument is the share of a tenth of the pause to take off: 10 seconds at 0.5 is
    // 10000 - 500 = 9500. A share above 1 counts as 1, so 7.0 takes 30000 off 300000.
    EXPECT_EQ(spreadMillis(10, 0.0), 10000);
    EXPECT_EQ(spreadMillis(10, 0.5), 9500);
    EXPECT_EQ(spreadMillis(300, 0.999), 270030);
    EXPECT_EQ(spreadMillis(300, 7.0), 270000) << "never more than a tenth";
}

// Only a server that cannot answer makes the pause grow: no response or 500 and up, not a
// refusal; the first good cycle brings check_interval back.
TEST_F(StopTest, ThePauseBacksOffWhileTheServerFails) {
    static const struct {
        int status;
        bool backsOff;
    } cases[] = {{500, true}, {503, true}, {404, false}, {401, false}};
    for (const auto& c : cases) {
        // Each case its own token: a request that the previous case's stopped agent left in the
        // server must not take one of this case's two failures.
        std::string token = "stop-token-" + std::to_string(c.status);
        std::string log = writeAgentConfig(dir_, token, {{"check_interval", "0"}});
        writeFile(log, "");
        // Two failed cycles, then good ones. The handler outlives the case: it owns its state.
        auto answered = std::make_shared<std::atomic<int>>(0);
        int failing = c.status;
        server_.respondWith("/api/agent/execution-check", [answered, failing,
                                                           token](const RecordedRequest& request) {
            CannedResponse response;
            bool mine = request.headerValues("Token") == std::vector<std::string>{token};
            response.status = mine && (*answered)++ < 2 ? failing : 200;
            response.body = R"({"executions":[]})";
            return response;
        });
        AgentProcess agent({}, dir_.path());
        ASSERT_TRUE(agent.waitForMessage(log, "Running scheduled API check...", 8, 60000))
            << c.status;
        agent.stop();
        EXPECT_EQ(countMessage(log, "Next check in 2s (the server failed 1 cycle in a row)"),
                  c.backsOff ? 1 : 0)
            << c.status;
        EXPECT_EQ(countMessage(log, "Next check in 4s (the server failed 2 cycles in a row)"),
                  c.backsOff ? 1 : 0)
            << c.status;
        EXPECT_EQ(countMessage(log, "Next check in 8s (the server failed 3 cycles in a row)"), 0)
            << c.status << ": the good cycle ended the back-off";
    }
}

// Nothing listens: the status file and --status say why, as the "Request failed" line does.
TEST(StopAndStatus, TheStatusFileGivesTheCauseOfANoResponse) {
    TempDir dir;
    writeAgentConfig(dir, "stop-token", {{"status_file", dir.file("status.json")}});
    EXPECT_EQ(runAgentBinary({"--once"}, dir.path()).exitStatus, 1);
    auto status = nlohmann::json::parse(readFile(dir.file("status.json")));
    EXPECT_EQ(status.at("last_cycle").at("stages").at(0).at("reason"),
              "no response from the server (connection refused)");
    ProcessResult shown = runAgentBinary({"--status"}, dir.path());
    EXPECT_NE(shown.out.find("no response from the server (connection refused)"), std::string::npos)
        << shown.out;
}

// In the agent's own loop: an asked-for stop begins no stage and sends nothing.
TEST_F(StopTest, AStopBeforeTheCycleBeginsNoStage) {
    ScopedLogFile log(dir_.file("agent.log"));
    // Must come before raise(): the default action of SIGTERM would end the test program itself.
    installStopHandler();
    // raise() returns only after the handler has run, so the request can be checked on the next
    // line.
    raise(SIGTERM);
    EXPECT_TRUE(stopRequested());
    Settings settings;
    settings.server = "localhost";
    settings.token = "stop-token";
    CycleReport report = runCheckCycle(settings, false);
    // Reset before the ASSERT below, which leaves the function when it fails and would otherwise
    // carry the stop request into later tests of the same process.
    resetStopHandler();
    EXPECT_FALSE(stopRequested());
    // Checks the count first, since the loop would pass without a single check on an empty list.
    ASSERT_EQ(report.stages.size(), 3u);
    for (const StageOutcome& stage : report.stages) {
        EXPECT_EQ(stage.state, StageState::Skipped) << stage.name;
    }
    EXPECT_FALSE(report.good());
    EXPECT_TRUE(server_.requests().empty());
}

// The back-off line counts in words and blames what failed: a proxy that refuses the tunnel is
// not the server's fault.
TEST(BackOffLine, NamesTheProxyWhenTheProxyFailed) {
    TestServer server;
    server.respondNothingToDo();
    ConnectProxy proxy;
    proxy.refuseWith("HTTP/1.1 502 Bad Gateway");
    TempDir dir;
    std::string log =
        writeAgentConfig(dir, "stop-token-proxy",
                         {{"check_interval", "0"},
                          {"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}});
    AgentProcess agent({}, dir.path());
    ASSERT_TRUE(agent.waitForMessage(log, "Next check in 4s (the proxy failed 2 cycles in a row)",
                                     1, 30000))
        << readFile(log);
    agent.stop();
    EXPECT_EQ(countMessage(log, "Next check in 2s (the proxy failed 1 cycle in a row)"), 1);
    EXPECT_EQ(readFile(log).find("the server failed"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}
