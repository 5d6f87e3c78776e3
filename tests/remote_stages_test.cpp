// The two fetch stages of remote actions: scheduled executions and pending unblocks, first
// through their body handlers with recording callbacks, then end to end against the test
// server with the fake firewall tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "remote_actions.h"
#include "server_api.h"
#include "support/harness.h"
#include "support/remote_fakes.h"

using testing_support::countMessage;
using testing_support::Firewall;
using testing_support::jsonParseError;
using testing_support::RemoteActionsFixture;
using testing_support::TestServer;
using Lines = std::vector<std::string>;

namespace {

const char kExecutionPath[] = "/api/agent/execution-check";
const char kPendingPath[] = "/api/blocklist/pending-unblocks";
const char kConfirmPath[] = "/api/blocklist/unblock-confirm";

const char kSkipExecution[] =
    "WARNING Skipping malformed execution entry (missing or invalid 'command')";
const char kBadExecutions[] = "WARNING Invalid or missing 'executions' field in API response";
const char kSkipUnblock[] = "WARNING Skipping malformed unblock request entry";
const char kBadPending[] = "WARNING Invalid or missing 'pending_unblocks' field in API response";

std::string executionError(const std::string& what) {
    return "ERROR JSON parsing error in fetchExecutionTargets: " + what;
}
std::string pendingError(const std::string& what) {
    return "ERROR JSON parsing error in fetchPendingUnblocks: " + what;
}

class ExecutionTargets : public RemoteActionsFixture {
  protected:
    // Runs the handler on body; returns the commands handed to the runner.
    Lines handle(const std::string& body, bool debug = false) {
        Lines commands;
        handleExecutionTargets(body, debug, [&](const std::string& command, bool flag) {
            EXPECT_EQ(flag, debug);
            commands.push_back(command);
            return true;
        });
        return commands;
    }
};

class PendingUnblocks : public RemoteActionsFixture {
  protected:
    using Request = std::pair<std::int64_t, std::string>;
    std::vector<Request> handle(const std::string& body, bool debug = false) {
        std::vector<Request> carried;
        handlePendingUnblocks(body, debug, [&](std::int64_t id, const std::string& ip) {
            carried.emplace_back(id, ip);
        });
        return carried;
    }
};

}  // namespace

TEST_F(ExecutionTargets, BodiesAndWhatTheyRun) {
    const struct {
        std::string body;
        Lines commands;
        Lines log;
    } cases[] = {
        {R"({"executions":[{"command":"csf -r","id":3},{"cmd":"csf -x"},{"command":5},"csf -y",
            {"command":"systemctl restart lfd"}],"other":1})",
         {"csf -r", "systemctl restart lfd"},
         {"INFO Executing scheduled command: csf -r", kSkipExecution, kSkipExecution,
          kSkipExecution, "INFO Executing scheduled command: systemctl restart lfd"}},
        // Refused commands reach the runner too: the guard there decides.
        {R"({"executions":[{"command":"csf -r; ls"},{"command":"csf -r; ls"},{"command":""}]})",
         {"csf -r; ls", "csf -r; ls", ""},
         {"INFO Executing scheduled command: csf -r; ls",
          "INFO Executing scheduled command: csf -r; ls", "INFO Executing scheduled command: "}},
        {R"({"executions":[{"command":null},{"command":["csf"]},{"command":{}},null,[],1]})",
         {},
         Lines(6, kSkipExecution)},
        {R"({"executions":[]})", {}, {}},
        {"[]", {}, {kBadExecutions}},
        {"{}", {}, {kBadExecutions}},
        {R"({"executions":{"command":"csf -r"}})", {}, {kBadExecutions}},
        {R"({"executions":"csf -r"})", {}, {kBadExecutions}},
        {R"({"executions":null})", {}, {kBadExecutions}},
        {R"({"Executions":[{"command":"csf -r"}]})", {}, {kBadExecutions}},
        {"\"executions\"", {}, {kBadExecutions}},
        {"", {}, {executionError(jsonParseError(""))}},
        {R"({"executions":[{"command":"csf -r"}]} x)",
         {},
         {executionError(jsonParseError(R"({"executions":[{"command":"csf -r"}]} x)"))}},
        {"/* c */ {\"executions\":[]}", {}, {executionError(jsonParseError("/* c */ {}"))}},
        {" \n {\"executions\":[{\"command\":\"csf -r\"}]} \n",
         {"csf -r"},
         {"INFO Executing scheduled command: csf -r"}},
    };
    for (const auto& c : cases) {
        clearLog();
        EXPECT_EQ(handle(c.body), c.commands) << c.body;
        EXPECT_EQ(entries(), c.log) << c.body;
    }
}

TEST_F(ExecutionTargets, DebugListsTheDocumentSortedWithFourSpaces) {
    EXPECT_EQ(handle("{\"z\":1,\"executions\":[],\"a\":\"\xc3\xa9\"}", true), Lines{});
    EXPECT_EQ(entries(), Lines{"DEBUG Fetched execution targets JSON: {\n"
                               "    \"a\": \"\xc3\xa9\",\n"
                               "    \"executions\": [],\n"
                               "    \"z\": 1\n"
                               "}"});
    clearLog();
    // Without the flag there is no DEBUG line.
    handle(R"({"executions":[]})", false);
    EXPECT_EQ(entries(), Lines{});
}

TEST_F(ExecutionTargets, AnErrorWhileRunningEndsTheStage) {
    Lines run;
    handleExecutionTargets(
        R"({"executions":[{"command":"csf -a"},{"command":"csf -b"},{"command":"csf -c"}]})", false,
        [&](const std::string& command, bool) {
            run.push_back(command);
            if (command == "csf -b") throw std::runtime_error("runner gave up");
            return true;
        });
    EXPECT_EQ(run, (Lines{"csf -a", "csf -b"}));
    EXPECT_EQ(entries(), (Lines{"INFO Executing scheduled command: csf -a",
                                "INFO Executing scheduled command: csf -b",
                                executionError("runner gave up")}));
}

// The library quotes back the token it was reading; a large broken body must not end up in
// the log whole. Short messages stay as the library writes them (see the tables above).
TEST_F(ExecutionTargets, LongParseErrorsAreCut) {
    std::string accents;
    for (int i = 0; i < 300000; ++i) accents += "\xc3\xa9";
    // Two accent fillers one byte apart, so that one of them puts a character across the cut.
    for (const std::string& filler : {std::string(1 << 20, 'k'), accents, "x" + accents}) {
        const std::string executions = "{\"executions\":[{\"command\":\"" + filler;
        const std::string pending = "{\"pending_unblocks\":\"" + filler;
        clearLog();
        handle(executions);
        handlePendingUnblocks(pending, false, [](std::int64_t, const std::string&) {});
        auto log = testing_support::readLog(logFilePath);
        ASSERT_EQ(log.size(), 2u);
        const std::pair<std::string, std::string> expected[] = {
            {"JSON parsing error in fetchExecutionTargets: ", jsonParseError(executions)},
            {"JSON parsing error in fetchPendingUnblocks: ", jsonParseError(pending)},
        };
        for (size_t i = 0; i < 2; ++i) {
            const std::string& message = log[i].message;
            const auto& [lead, full] = expected[i];
            std::string description = full.substr(0, full.find("; last read:"));
            EXPECT_EQ(log[i].level, "ERROR");
            EXPECT_EQ(message.compare(0, lead.size() + description.size(), lead + description), 0)
                << message.substr(0, 300);
            EXPECT_LT(message.size(), 1200u);
            EXPECT_EQ(message.substr(message.size() - 12), " more bytes)");
            // Still valid UTF-8: the cut never splits a character.
            EXPECT_NO_THROW((void)nlohmann::json(message).dump()) << message.substr(0, 300);
        }
    }
}

TEST_F(ExecutionTargets, FetchRunsAdmittedCommandsThroughTheGuard) {
    auto& tools = installTools(Firewall::Csf);
    TestServer server;
    server.respond(kExecutionPath, 200,
                   R"({"executions":[{"command":"csf -a 192.0.2.1"},{"command":"csf -x; csf -y"},
                       {"command":"csf -b 192.0.2.2"},{"command":"csf -b 192.0.2.2"}]})");
    fetchExecutionTargets("localhost", "tok", false);

    EXPECT_EQ(tools.calls(), (Lines{"csf -a 192.0.2.1", "csf -b 192.0.2.2", "csf -b 192.0.2.2"}));
    EXPECT_EQ(entries(), (Lines{
                             "INFO Executing scheduled command: csf -a 192.0.2.1",
                             "INFO Executing command: csf -a 192.0.2.1",
                             "INFO Command succeeded: csf -a 192.0.2.1",
                             "INFO Executing scheduled command: csf -x; csf -y",
                             "ERROR Blocked unsafe command: csf -x; csf -y",
                             "INFO Executing scheduled command: csf -b 192.0.2.2",
                             "INFO Executing command: csf -b 192.0.2.2",
                             "INFO Command succeeded: csf -b 192.0.2.2",
                             "INFO Executing scheduled command: csf -b 192.0.2.2",
                             "INFO Executing command: csf -b 192.0.2.2",
                             "INFO Command succeeded: csf -b 192.0.2.2",
                         }));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kExecutionPath);
    EXPECT_EQ(requests[0].headerValues("Token"), Lines{"tok"});
    EXPECT_EQ(requests[0].headerValues("Content-Type"), Lines{});
}

TEST_F(ExecutionTargets, FetchFailuresRunNothing) {
    auto& tools = installTools(Firewall::Csf);
    const std::string body = R"({"executions":[{"command":"csf -r"}]})";
    for (int status : {204, 201, 404, 500}) {
        clearLog();
        TestServer server;
        server.respond(kExecutionPath, status, body);
        fetchExecutionTargets("localhost", "tok", false);
        EXPECT_EQ(entries(), Lines{"ERROR HTTP Error " + std::to_string(status) +
                                   " while fetching execution targets"});
    }
    clearLog();
    fetchExecutionTargets("localhost", "tok", false);  // no server listening
    EXPECT_EQ(entries(),
              (Lines{"WARNING Request failed: GET https://localhost/api/agent/execution-check: "
                     "connection refused",
                     "ERROR Failed to fetch execution targets: No response from API"}));
    EXPECT_EQ(tools.calls(), Lines{});
}

TEST_F(PendingUnblocks, BodiesAndWhatIsCarriedOut) {
    using Requests = std::vector<std::pair<std::int64_t, std::string>>;
    const struct {
        std::string body;
        Requests carried;
        Lines log;
    } cases[] = {
        {R"({"pending_unblocks":["x",{"id":1,"ip":"192.0.2.1"},{"ip":"192.0.2.1","action":"unblock"},
            {"id":1,"action":"unblock"},null,[1],{"id":2,"ip":"192.0.2.2","action":"unblock","x":0}]})",
         {{2, "192.0.2.2"}},
         Lines(6, kSkipUnblock)},
        // Only presence makes an entry well-formed; a member of the wrong type ends the stage.
        {R"({"pending_unblocks":[{"id":1,"ip":"192.0.2.1","action":"unblock"},
            {"id":2,"ip":5,"action":"unblock"},{"id":3,"ip":"192.0.2.3","action":"unblock"}]})",
         {{1, "192.0.2.1"}},
         {pendingError("[json.exception.type_error.302] type must be string, but is number")}},
        {R"({"pending_unblocks":[{"id":"4","ip":"192.0.2.4","action":"unblock"}]})",
         {},
         {pendingError("[json.exception.type_error.302] type must be number, but is string")}},
        {R"({"pending_unblocks":[{"id":null,"ip":"192.0.2.4","action":"unblock"}]})",
         {},
         {pendingError("[json.exception.type_error.302] type must be number, but is null")}},
        {R"({"pending_unblocks":[{"id":[4],"ip":"192.0.2.4","action":"unblock"}]})",
         {},
         {pendingError("[json.exception.type_error.302] type must be number, but is array")}},
        {R"({"pending_unblocks":[{"id":4,"ip":"192.0.2.4","action":true}]})",
         {},
         {pendingError("[json.exception.type_error.302] type must be string, but is boolean")}},
        // Other actions are passed over without a word.
        {R"({"pending_unblocks":[{"id":1,"ip":"192.0.2.1","action":"block"},
            {"id":2,"ip":"192.0.2.2","action":"Unblock"},{"id":3,"ip":"192.0.2.3","action":"unblock "},
            {"id":4,"ip":"192.0.2.4","action":"unblock"},{"id":4,"ip":"192.0.2.4","action":"unblock"}]})",
         {{4, "192.0.2.4"}, {4, "192.0.2.4"}},
         {}},
        // The IP is passed on as received; judging it is the processing's business.
        {R"({"pending_unblocks":[{"id":1,"ip":" 192.0.2.1; x","action":"unblock"}]})",
         {{1, " 192.0.2.1; x"}},
         {}},
        {R"({"pending_unblocks":[]})", {}, {}},
        {"[]", {}, {kBadPending}},
        {"{}", {}, {kBadPending}},
        {R"({"pending_unblocks":null})", {}, {kBadPending}},
        {R"({"pending_unblocks":{}})", {}, {kBadPending}},
        {R"({"pending_unblocks":"x"})", {}, {kBadPending}},
        {"", {}, {pendingError(jsonParseError(""))}},
        {"{\"pending_unblocks\":[]}]",
         {},
         {pendingError(jsonParseError("{\"pending_unblocks\":[]}]"))}},
        {"// c\n{\"pending_unblocks\":[]}", {}, {pendingError(jsonParseError("// c\n{}"))}},
    };
    for (const auto& c : cases) {
        clearLog();
        EXPECT_EQ(handle(c.body), c.carried) << c.body;
        EXPECT_EQ(entries(), c.log) << c.body;
    }
}

// The id is read as a signed 64-bit number; what does not fit is a malformed entry and
// never wraps into another request's id.
TEST_F(PendingUnblocks, RequestIds) {
    const struct {
        std::string id;
        bool malformed;
        std::int64_t expected;
    } cases[] = {
        {"17", false, 17},
        {"0", false, 0},
        {"-5", false, -5},
        {"7.9", false, 7},
        {"-7.9", false, -7},
        {"0.5", false, 0},
        {"1e3", false, 1000},
        {"true", false, 1},
        {"false", false, 0},
        {"4294967313", false, 4294967313LL},
        {"2147483648", false, 2147483648LL},
        {"-2147483649", false, -2147483649LL},
        {"9223372036854775807", false, INT64_MAX},
        {"-9223372036854775808", false, INT64_MIN},
        {"9.2e18", false, 9200000000000000000LL},
        {"9223372036854775808", true, 0},
        {"18446744073709551615", true, 0},
        {"18446744073709551616", true, 0},
        {"-9223372036854775809", true, 0},
        {"9223372036854775807.0", true, 0},
        {"1e19", true, 0},
        {"-1e300", true, 0},
    };
    for (const auto& c : cases) {
        clearLog();
        auto carried = handle(
            R"({"pending_unblocks":[{"id":)" + c.id +
            R"(,"ip":"192.0.2.1","action":"unblock"},{"id":1,"ip":"192.0.2.9","action":"unblock"}]})");
        std::vector<std::pair<std::int64_t, std::string>> expected;
        if (!c.malformed) expected.emplace_back(c.expected, "192.0.2.1");
        expected.emplace_back(1, "192.0.2.9");
        EXPECT_EQ(carried, expected) << c.id;
        EXPECT_EQ(entries(), c.malformed ? Lines{kSkipUnblock} : Lines{}) << c.id;
    }
}

TEST_F(PendingUnblocks, DebugListsTheDocumentSortedWithFourSpaces) {
    EXPECT_TRUE(handle(R"({"pending_unblocks":[],"a":[1,{"y":null,"x":true}]})", true).empty());
    EXPECT_EQ(entries(), Lines{"DEBUG Fetched pending unblocks JSON: {\n"
                               "    \"a\": [\n"
                               "        1,\n"
                               "        {\n"
                               "            \"x\": true,\n"
                               "            \"y\": null\n"
                               "        }\n"
                               "    ],\n"
                               "    \"pending_unblocks\": []\n"
                               "}"});
}

TEST_F(PendingUnblocks, AnErrorWhileCarryingOutEndsTheStage) {
    std::vector<std::int64_t> ids;
    handlePendingUnblocks(
        R"({"pending_unblocks":[{"id":1,"ip":"192.0.2.1","action":"unblock"},
            {"id":2,"ip":"192.0.2.2","action":"unblock"},{"id":3,"ip":"192.0.2.3","action":"unblock"}]})",
        false, [&](std::int64_t id, const std::string&) {
            ids.push_back(id);
            if (id == 2) throw std::runtime_error("confirmation failed");
        });
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(entries(), Lines{pendingError("confirmation failed")});
}

TEST_F(PendingUnblocks, FetchCarriesOutAndConfirmsEachRequest) {
    auto& tools = installTools(Firewall::Csf);
    TestServer server;
    server.respond(kPendingPath, 200,
                   R"({"pending_unblocks":[{"id":7.9,"ip":"192.0.2.10","action":"unblock"},
                       {"id":1,"ip":"192.0.2.99","action":"block"},
                       {"id":4294967313,"ip":"2001:db8::7","action":"unblock"}]})");
    server.respond(kConfirmPath, 200, "{}");
    fetchPendingUnblocks("localhost", "tok", false);

    EXPECT_EQ(tools.calls(),
              (Lines{"csf -tr 192.0.2.10", "csf -dr 192.0.2.10", "csf -ta 192.0.2.10",
                     "csf -tr 2001:db8::7", "csf -dr 2001:db8::7", "csf -ta 2001:db8::7"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kPendingPath);
    EXPECT_EQ(requests[0].headerValues("Content-Type"), Lines{});
    EXPECT_EQ(requests[1].path, kConfirmPath);
    EXPECT_EQ(requests[1].body, R"({"id":7,"ip":"192.0.2.10","success":1})");
    EXPECT_EQ(requests[2].path, kConfirmPath);
    EXPECT_EQ(requests[2].body, R"({"id":4294967313,"ip":"2001:db8::7","success":1})");
    EXPECT_EQ(
        countMessage(logFilePath, "Confirmed unblock execution for 192.0.2.10. API Response: 200"),
        1);
    EXPECT_EQ(
        countMessage(logFilePath, "Confirmed unblock execution for 2001:db8::7. API Response: 200"),
        1);
}

TEST_F(PendingUnblocks, FetchFailuresCarryOutNothing) {
    auto& tools = installTools(Firewall::Both);
    const std::string body =
        R"({"pending_unblocks":[{"id":1,"ip":"192.0.2.1","action":"unblock"}]})";
    for (int status : {204, 403, 500}) {
        clearLog();
        TestServer server;
        server.respond(kPendingPath, status, body);
        fetchPendingUnblocks("localhost", "tok", false);
        Lines expected = {"ERROR HTTP Error " + std::to_string(status) +
                          " while fetching pending unblocks"};
        if (status == 403) {
            expected.push_back("WARNING The server refused the request (403); check the token in " +
                               configFilePath + ", or the server's access rules");
        }
        EXPECT_EQ(entries(), expected);
        EXPECT_EQ(server.requestsTo(kConfirmPath).size(), 0u);
    }
    clearLog();
    fetchPendingUnblocks("localhost", "tok", false);
    EXPECT_EQ(
        entries(),
        (Lines{"WARNING Request failed: GET https://localhost/api/blocklist/pending-unblocks: "
               "connection refused",
               "ERROR Failed to fetch pending unblocks: No response from API"}));
    EXPECT_EQ(tools.calls(), Lines{});
}

// The real agent in service mode: stage 1 runs before stage 2, both against the same server.
TEST_F(PendingUnblocks, CheckCycleRunsScheduledCommandsThenUnblocks) {
    auto& tools = installTools(Firewall::Csf);
    TestServer server;
    server.respond(kExecutionPath, 200, R"({"executions":[{"command":"csf -x 1"}]})");
    server.respond(kPendingPath, 200,
                   R"({"pending_unblocks":[{"id":17,"ip":"192.0.2.10","action":"unblock"}]})");
    server.respond(kConfirmPath, 200, "{}");
    testing_support::writeConfig(dir_.file("kestro-agent.conf"), {{"api_url", "localhost"},
                                                                  {"auth_token", "tok"},
                                                                  {"log_file", logFilePath},
                                                                  {"check_interval", "3600"}});
    testing_support::AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(
        logFilePath, "Confirmed unblock execution for 192.0.2.10. API Response: 200", 1));
    agent.stop();

    EXPECT_EQ(tools.calls(), (Lines{"csf -x 1", "csf -tr 192.0.2.10", "csf -dr 192.0.2.10",
                                    "csf -ta 192.0.2.10"}));
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, kExecutionPath);
    EXPECT_EQ(requests[1].path, kPendingPath);
    EXPECT_EQ(requests[2].path, kConfirmPath);
    EXPECT_EQ(requests[2].body, R"({"id":17,"ip":"192.0.2.10","success":1})");
}
