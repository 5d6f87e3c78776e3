// The cycle's report as the stages fill it in one process: each stage's outcome, the counters
// the runner keeps under the settings it was made with, and whether some request of the cycle
// got no response or a server error.
#include "cycle_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestro-agent.h"
#include "support/harness.h"
#include "support/process_state.h"

using testing_support::FakeTools;
using testing_support::Firewall;
using testing_support::ScopedLogFile;
using testing_support::TestServer;

namespace {

const char kExecutions[] = "/api/agent/execution-check";
const char kPending[] = "/api/blocklist/pending-unblocks";
const char kConfirm[] = "/api/blocklist/unblock-confirm";
const char kListFiles[] = "/api/agent/list-files";

class CycleReportTest : public testing::Test {
  protected:
    void SetUp() override {
        tools_.add("systemctl", "exit 0\n");
        tools_.installOnPath();
        settings_.server = "localhost";
        settings_.token = "tok";
        settings_.backups.dir = "";
    }

    // One cycle against the server's answers; each path not given answers well.
    CycleReport cycle(
        const std::vector<std::pair<std::string, testing_support::CannedResponse>>& answers) {
        server_.respond(kExecutions, 200, R"({"executions":[]})");
        server_.respond(kPending, 200,
                        R"({"pending_unblocks":[{"id":3,"ip":"192.0.2.7","action":"unblock"}]})");
        server_.respond(kConfirm, 200, "{}");
        server_.respond(kListFiles, 200, R"({"tracked_files":{}})");
        for (const auto& [path, answer] : answers) server_.respond(path, answer);
        return runCheckCycle(settings_, false);
    }

    static std::vector<std::string> outcomes(const CycleReport& report) {
        std::vector<std::string> out;
        for (const StageOutcome& stage : report.stages) {
            out.push_back(stage.name +
                          (stage.state == StageState::Ok       ? " ok"
                           : stage.state == StageState::Failed ? " failed: "
                                                               : " skipped") +
                          stage.reason);
        }
        return out;
    }

    testing_support::TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
    FakeTools tools_{Firewall::Csf};
    TestServer server_;
    Settings settings_;
};

testing_support::CannedResponse answer(int status, const std::string& body, bool cut = false) {
    testing_support::CannedResponse response;
    response.status = status;
    response.body = body;
    response.cutBody = cut;
    return response;
}

}  // namespace

// The two flags the back-off and the exit status of --once are built on: a request without
// any response, and a status of 500 or more, wherever in the cycle they happen.
TEST_F(CycleReportTest, TellsNoResponseAndServerErrorsApart) {
    static const struct {
        const char* name;
        std::string path;
        testing_support::CannedResponse answer;
        bool noResponse, serverError;
        std::vector<std::string> stages;
    } cases[] = {
        {"all well",
         kListFiles,
         answer(200, R"({"tracked_files":{}})"),
         false,
         false,
         {"executions ok", "unblocks ok", "files ok"}},
        {"503 for the executions",
         kExecutions,
         answer(503, "busy"),
         false,
         true,
         {"executions failed: HTTP 503", "unblocks ok", "files ok"}},
        {"500 for a confirmation",
         kConfirm,
         answer(500, "{}"),
         false,
         true,
         {"executions ok", "unblocks failed: HTTP 500 to the confirmation for 192.0.2.7",
          "files ok"}},
        {"404 is the client's fault",
         kPending,
         answer(404, ""),
         false,
         false,
         {"executions ok", "unblocks failed: HTTP 404", "files ok"}},
        {"a cut file list",
         kListFiles,
         answer(200, std::string(4096, ' '), true),
         true,
         false,
         {"executions ok", "unblocks ok",
          "files failed: no response to the file-list request (connection closed before the "
          "response was complete)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CycleReport report = cycle({{c.path, c.answer}});
        EXPECT_EQ(report.noResponse, c.noResponse);
        EXPECT_EQ(report.serverError, c.serverError);
        EXPECT_EQ(outcomes(report), c.stages);
        EXPECT_FALSE(report.running.has_value());
    }
}

// The runner the cycle hands its stages carries allowed_commands from the settings, and the
// report counts what it ran and refused; nothing of it stays behind for the next cycle.
TEST_F(CycleReportTest, CountsWhatTheRunnerDidUnderTheSettings) {
    settings_.commands.allowedPrograms = {"csf"};
    const auto commands =
        answer(200, R"({"executions":[{"command":"csf -x 1"},{"command":"systemctl restart a"}]})");
    CycleReport report = cycle({{kExecutions, commands}});
    // csf -x 1 and the three csf calls of the unblock run; systemctl and the white-list add of
    // Imunify360 (not installed, so never tried) do not.
    EXPECT_EQ(report.counts.commandsRun, 4);
    EXPECT_EQ(report.counts.commandsBlocked, 1);
    EXPECT_EQ(report.counts.unblocksDone, 1);
    EXPECT_EQ(tools_.calls(), (std::vector<std::string>{"csf -x 1", "csf -tr 192.0.2.7",
                                                        "csf -dr 192.0.2.7", "csf -ta 192.0.2.7"}));

    // The same answers under settings without the list: a fresh report, systemctl admitted.
    settings_.commands.allowedPrograms.clear();
    CycleReport next = cycle({{kExecutions, commands}});
    EXPECT_EQ(next.counts.commandsBlocked, 0);
    EXPECT_EQ(next.counts.commandsRun, 5);
    EXPECT_EQ(next.counts.commandsFailed, 0);
}
