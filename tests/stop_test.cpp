// The stop: SIGTERM or SIGINT lets the command in hand finish, starts nothing new and tells
// what it left out; a second signal ends the agent at once. The back-off of the pause while
// the server fails, and the cause of a request with no response in the status file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "backoff.h"
#include "kestro-agent.h"
#include "status.h"
#include "stop_request.h"
#include "support/harness.h"
#include "support/test_server.h"

using namespace testing_support;

namespace {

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
    std::string configure(const std::string& timeout) {
        return writeAgentConfig(dir_, "stop-token",
                                {{"check_interval", "60"},
                                 {"command_timeout", timeout},
                                 {"status_file", dir_.file("status.json")}});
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
        std::string log = configure(c.timeout);
        writeFile(log, "");
        std::remove(fake_.file("slow-done").c_str());
        server_.clearRequests();
        AgentProcess agent({}, dir_.path());
        ASSERT_TRUE(agent.waitForMessage(log, "Executing command: systemctl slow", 1)) << label;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double took = 0;
        ProcessResult result = signalAndReap(agent, c.signal, 15000, took);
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
        EXPECT_TRUE(server_.requestsTo("/api/blocklist/pending-unblocks").empty())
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
    ASSERT_TRUE(agent.waitForMessage(log, "Stopping after the command in progress: systemctl hang",
                                     1, 5000));
    EXPECT_TRUE(agent.alive()) << "the first signal waits for the command";
    double took = 0;
    ProcessResult result = signalAndReap(agent, SIGTERM, 5000, took);
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(countMessage(log, "Stopped"), 0);
}

TEST_F(StopTest, ARequestInFlightEndsAtOnce) {
    CannedResponse slow;
    slow.body = R"({"executions":[]})";
    slow.delayMs = 8000;
    server_.respond("/api/agent/execution-check", slow);
    std::string log = configure("20");
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(log, "Running scheduled API check...", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double took = 0;
    ProcessResult result = signalAndReap(agent, SIGTERM, 5000, took);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_LT(took, 2.0) << "the request is not waited for";
    EXPECT_EQ(logEntries(log).back(), "INFO Stopped");
    EXPECT_TRUE(server_.requestsTo("/api/blocklist/pending-unblocks").empty());
}

TEST(BackOff, DoublesPerFailedCycleUpToTheCeiling) {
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
        std::string log = writeAgentConfig(dir_, "stop-token", {{"check_interval", "0"}});
        writeFile(log, "");
        int answered = 0;
        // Two failed cycles, then good ones.
        server_.respondWith("/api/agent/execution-check", [&](const RecordedRequest&) {
            CannedResponse response;
            response.status = answered++ < 2 ? c.status : 200;
            response.body = R"({"executions":[]})";
            return response;
        });
        AgentProcess agent({}, dir_.path());
        ASSERT_TRUE(agent.waitForMessage(log, "Running scheduled API check...", 8, 15000))
            << c.status;
        agent.stop();
        EXPECT_EQ(countMessage(log, "Next check in 2s (the server failed 1 cycles in a row)"),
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
    installStopHandler();
    raise(SIGTERM);
    EXPECT_TRUE(stopRequested());
    Settings settings;
    settings.server = "localhost";
    settings.token = "stop-token";
    CycleReport report = runCheckCycle(settings, false);
    resetStopHandler();
    EXPECT_FALSE(stopRequested());
    ASSERT_EQ(report.stages.size(), 3u);
    for (const StageOutcome& stage : report.stages) {
        EXPECT_EQ(stage.state, StageState::Skipped) << stage.name;
    }
    EXPECT_FALSE(report.good());
    EXPECT_TRUE(server_.requests().empty());
}
