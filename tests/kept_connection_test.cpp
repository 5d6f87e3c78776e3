// A kept connection (reuse_connections=yes) as real servers treat it: bodiless answers end at
// their heads, a connection the server closed or left idle is dropped before the next request,
// a request the server dropped is sent again only when it is a GET, bytes after an answer are
// never the next request's answer, an answer the agent refused is no outage, and once the
// server failed to answer, the cycle's later requests are not tried.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connection_cache.h"
#include "cycle_report.h"
#include "log.h"
#include "server_api.h"
#include "stage_request.h"
#include "status.h"
#include "support/harness.h"
#include "support/process_state.h"
#include "support/raw_tls_server.h"
#include "support/test_server.h"

using namespace testing_support;

namespace {

const char kToken[] = "kept-T0ken";
const std::string kSecond = rawHttpAnswer(200, "{\"n\":2}");
// A 200 answer that leaves the connection open.
std::string keptAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class KeptConnection : public testing::Test {
  protected:
    std::vector<std::string> log() const { return logEntries(dir_.file("agent.log")); }
    size_t logged(const std::string& text) const {
        return countEntriesWith(dir_.file("agent.log"), text);
    }
    std::string logText() const {
        std::string text;
        for (const auto& line : log()) text += line + "\n";
        return text;
    }
    long long millisSince(std::chrono::steady_clock::time_point start) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
    ScopedServerLoadSettings on_{true, false};
    RequestTimeLimits savedTimes_ = requestTimeLimits();
    void TearDown() override {
        closeKeptConnection();
        setRequestTimeLimits(savedTimes_);
    }
};

TEST_F(KeptConnection, ABodilessAnswerEndsAtItsHeadAndTheConnectionGoesOn) {
    struct Case {
        const char* name;
        std::string head;
        HeaderList extra;
    };
    const HeaderList conditional = {{"If-None-Match", "\"v1\""}};
    const std::vector<Case> cases = {
        // nginx relays the app's 304 with neither a body nor a Content-Length.
        {"304 without Content-Length", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n",
         conditional},
        // A 304 may announce the size of the body it does not send.
        {"304 announcing a length",
         "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 512\r\n\r\n", conditional},
        {"204 announcing a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setRequestTimeLimits({6, 2, 3});
        RawTlsServer raw([&](long connection, const std::string&) {
            if (connection > 0) return std::vector<RawChunk>{{kSecond}};
            RawChunk next{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"n\":2}"};
            next.readRequest = true;
            return std::vector<RawChunk>{{c.head}, next, {"", 3000}};
        });
        auto start = std::chrono::steady_clock::now();
        RequestResult first = getRequest("localhost", kToken, "/list", true, "", c.extra);
        EXPECT_LT(millisSince(start), 1000);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "");
        RequestResult second = getRequest("localhost", kToken, "/next", true);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "{\"n\":2}");
        EXPECT_EQ(raw.connections(), 1);
        closeKeptConnection();
    }
    EXPECT_EQ(logged("WARNING"), 0u) << logText();
}

TEST_F(KeptConnection, AnAnswerWithoutLengthIsReadToTheEndAndItsConnectionNotKept) {
    RawTlsServer raw([](long connection, const std::string&) {
        if (connection > 0) return std::vector<RawChunk>{{kSecond}};
        return std::vector<RawChunk>{{"HTTP/1.1 200 OK\r\n\r\n{\"n\":"}, {"1}", 100}};
    });
    RequestResult first = getRequest("localhost", kToken, "/first", true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "{\"n\":1}");
    RequestResult second = getRequest("localhost", kToken, "/second", true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "{\"n\":2}");
    EXPECT_EQ(raw.connections(), 2);
    EXPECT_EQ(logged("WARNING"), 0u) << logText();
    EXPECT_EQ(logged("reconnecting"), 0u) << logText();
}

// Fault: with reuse_connections=yes, bytes a server sent after an answer became the next
// request's answer, and the agent acted on a list the endpoint never returned.
TEST_F(KeptConnection, BytesAfterAnAnswerAreNeverTheNextRequestsAnswer) {
    const std::string injected = keptAnswer("{\"data\":[{\"ip\":\"203.0.113.66\"}]}");
    struct Case {
        const char* name;
        std::vector<RawChunk> script;
    };
    const std::vector<Case> cases = {
        {"in the answer's own record", {{keptAnswer("{}") + injected}, {"", 3000}}},
        {"longer than its Content-Length", {{keptAnswer("{}") + "{\"more\":1}"}, {"", 3000}}},
        {"in a later record", {{keptAnswer("{}")}, {injected, 50}, {"", 3000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsServer raw([&](long connection, const std::string&) {
            if (connection > 0) return std::vector<RawChunk>{{kSecond}};
            return c.script;
        });
        RequestResult first = getRequest("localhost", kToken, "/first", true);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "{}");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RequestResult second = getRequest("localhost", kToken, "/api/blocklist/pending-unblocks");
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "{\"n\":2}");
        EXPECT_EQ(raw.connections(), 2);
        closeKeptConnection();
    }
    EXPECT_EQ(logged("WARNING"), 0u) << logText();
}

// A connection the server closed (close_notify, FIN) or left idle past 2 s is dropped before
// the next request, which goes on a new connection without a WARNING or a retry.
TEST_F(KeptConnection, AClosedOrIdleConnectionIsDroppedBeforeTheRequest) {
    struct Case {
        const char* name;
        std::vector<RawChunk> script;
        int pauseMs;
    };
    RawChunk notify{keptAnswer("{}")};
    notify.closeNotify = true;
    const std::vector<Case> cases = {
        {"close_notify", {notify, {"", 3000}}, 200},
        {"FIN", {{keptAnswer("{}")}}, 200},
        {"idle past 2 s", {{keptAnswer("{}")}, {"", 6000}}, 2100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setRequestTimeLimits({10, 2, 4});
        RawTlsServer raw([&](long connection, const std::string&) {
            if (connection > 0) return std::vector<RawChunk>{{kSecond}};
            return c.script;
        });
        ASSERT_TRUE(getRequest("localhost", kToken, "/first", true));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        auto start = std::chrono::steady_clock::now();
        RequestResult second =
            getRequest("localhost", kToken, "/api/blocklist/pending-unblocks", true);
        EXPECT_LT(millisSince(start), 1000);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "{\"n\":2}");
        EXPECT_EQ(raw.connections(), 2);
        closeKeptConnection();
    }
    EXPECT_EQ(logged("WARNING"), 0u) << logText();
    EXPECT_EQ(logged("reconnecting"), 0u) << logText();
}

// The server reads the request and closes without a byte of answer: a GET, which changes
// nothing, is sent once more on a new connection; a POST the server may have applied is not.
TEST_F(KeptConnection, ARequestTheServerDroppedIsSentAgainOnlyWhenItIsAGet) {
    struct Case {
        std::string method;
        bool closeNotify;
    };
    for (const Case& c :
         std::vector<Case>{{"GET", false}, {"GET", true}, {"POST", false}, {"POST", true}}) {
        SCOPED_TRACE(c.method + (c.closeNotify ? " close_notify" : " FIN"));
        TempDir dir;
        ScopedLogFile log(dir.file("agent.log"));
        RawTlsServer raw([&](long connection, const std::string&) {
            if (connection > 0) return std::vector<RawChunk>{{kSecond}};
            RawChunk drop;
            drop.readRequest = true;
            drop.closeNotify = c.closeNotify;
            return std::vector<RawChunk>{{keptAnswer("{}")}, drop};
        });
        ASSERT_TRUE(getRequest("localhost", kToken, "/first", true));
        RequestResult second =
            c.method == "GET"
                ? getRequest("localhost", kToken, "/api/blocklist/pending-unblocks", true)
                : postRequest("localhost", kToken, "/api/blocklist/unblock-confirm",
                              "{\"ip\":\"198.51.100.7\"}", kJsonContentType, true);
        closeKeptConnection();
        size_t sent = 0;
        for (const std::string& head : raw.requestHeads()) sent += head.rfind(c.method, 0) == 0;
        std::vector<std::string> lines = logEntries(dir.file("agent.log"));
        auto count = [&](const std::string& text) {
            size_t n = 0;
            for (const auto& line : lines) n += line.find(text) != std::string::npos;
            return n;
        };
        if (c.method == "GET") {
            ASSERT_TRUE(second);
            EXPECT_EQ(second->body, "{\"n\":2}");
            EXPECT_EQ(sent, 3u);  // the first, the dropped one, and the one sent again
            EXPECT_EQ(count("DEBUG The kept connection was closed by the server; reconnecting"),
                      1u);
            EXPECT_EQ(count("WARNING"), 0u);
        } else {
            EXPECT_FALSE(second);
            EXPECT_EQ(sent, 1u);
            EXPECT_EQ(raw.connections(), 1);
            EXPECT_EQ(count("WARNING Request failed: POST "
                            "https://localhost/api/blocklist/unblock-confirm: connection closed "
                            "before the response was complete"),
                      1u);
            EXPECT_EQ(count("reconnecting"), 0u);
        }
    }
}

// Nagle held a POST's body, and the server's answer, until the other side's delayed ACK:
// about 40 ms per request on a kept connection.
TEST_F(KeptConnection, RequestsOnAKeptConnectionAreNotHeldBack) {
    TestServer server;
    server.respond("/get", 200, std::string(3000, 'a'));
    server.respond("/post", 200, "{}");
    ASSERT_TRUE(getRequest("localhost", kToken, "/get"));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(getRequest("localhost", kToken, "/get"));
        EXPECT_TRUE(
            postRequest("localhost", kToken, "/post", std::string(200, 'b'), kJsonContentType));
    }
    EXPECT_LT(millisSince(start), 300);
    closeKeptConnection();
}

// Once the server failed to answer in a cycle, the cycle's later requests to it are not tried;
// the next cycle tries again. With the setting off, every request tries.
TEST_F(KeptConnection, AfterTheServerFailedToAnswerTheCyclesLaterRequestsAreNotTried) {
    for (bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "reuse_connections=yes" : "reuse_connections=no");
        TempDir dir;
        ScopedLogFile log(dir.file("agent.log"));
        ScopedServerLoadSettings setting(reuse, false);
        // Every connection reads the request and closes without an answer: a cut answer.
        RawTlsServer raw([](long, const std::string&) { return std::vector<RawChunk>{}; });
        for (int cycle = 0; cycle < 2; ++cycle) {
            EXPECT_FALSE(getRequest("localhost", kToken, "/api/agent/execution-check"));
            EXPECT_FALSE(getRequest("localhost", kToken, "/api/blocklist/pending-unblocks"));
            EXPECT_FALSE(
                postRequest("localhost", kToken, "/api/agent/get-updates", "{}", kJsonContentType));
            closeKeptConnection();
        }
        const std::string closed = ": connection closed before the response was complete";
        const std::string notTried = ": not tried, the server did not answer earlier in this cycle";
        std::vector<std::string> expected;
        for (int cycle = 0; cycle < 2; ++cycle) {
            expected.push_back(
                "WARNING Request failed: GET "
                "https://localhost/api/agent/execution-check" +
                closed);
            expected.push_back(
                "WARNING Request failed: GET https://localhost/api/blocklist/pending-unblocks" +
                (reuse ? notTried : closed));
            expected.push_back(
                "WARNING Request failed: POST https://localhost/api/agent/get-updates" +
                (reuse ? notTried : closed));
        }
        std::vector<std::string> warnings;
        for (const std::string& line : logEntries(dir.file("agent.log"))) {
            if (line.rfind("WARNING", 0) == 0) warnings.push_back(line);
        }
        EXPECT_EQ(warnings, expected);
        EXPECT_EQ(raw.connections(), reuse ? 2 : 6);
        if (reuse) {
            EXPECT_EQ(lastRequestFailure(), notTried.substr(2));
        }
    }
}

// An answer that came but was refused is recorded as a refusal: the cycle does not back off
// for it, and the status file and the metrics name it. An answer cut short is no response.
TEST_F(KeptConnection, ARefusedAnswerIsARefusalNotAnOutage) {
    struct Case {
        const char* name;
        CannedResponse answer;
        std::string cause;
        bool refused;
    };
    CannedResponse http;
    http.status = 301;
    http.headers = {{"Location", "http://localhost/api/agent/execution-check"}};
    CannedResponse gzip;
    gzip.body = "\x1f\x8b";
    gzip.headers = {{"Content-Encoding", "gzip"}};
    CannedResponse large;
    large.body = std::string(5000, 'x');
    CannedResponse cut;
    cut.body = std::string(4000, 'y');
    cut.cutBody = true;
    const std::vector<Case> cases = {
        {"redirect to http", http, "redirect to a non-https location", true},
        {"unrequested encoding", gzip, "unrequested content encoding \"gzip\"", true},
        {"over the bounds", large, "response larger than 4096 bytes", true},
        {"cut answer", cut, "connection closed before the response was complete", false},
    };
    size_t savedLimit = maxResponseSize();
    setMaxResponseSize(4096);
    for (bool reuse : {true, false}) {
        ScopedServerLoadSettings setting(reuse, false);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (reuse ? " kept" : " fresh"));
            TestServer server;
            server.respond("/api/agent/execution-check", c.answer);
            CycleReport report = startCycleReport({"execution-check"});
            beginStage(report, 0);
            RequestWording words{"Failed to fetch execution targets: No response from API",
                                 "HTTP Error {status} while fetching execution targets",
                                 "no response from the server", "HTTP {status}"};
            EXPECT_FALSE(stageAnswer(getRequest("localhost", kToken, "/api/agent/execution-check"),
                                     words, false, &report));
            endStage(report);
            closeKeptConnection();
            EXPECT_EQ(report.serverFailed(), !c.refused);
            EXPECT_EQ(report.refusedAnswers, c.refused ? 1 : 0);
            const std::string reason = c.refused ? "answer refused (" + c.cause + ")"
                                                 : "no response from the server (" + c.cause + ")";
            EXPECT_EQ(report.stages[0].reason, reason);
            Health health;
            recordCycle(health, report);
            EXPECT_NE(statusJson(health).find("\"refused_answers\": " +
                                              std::to_string(c.refused ? 1 : 0)),
                      std::string::npos)
                << statusJson(health);
            EXPECT_NE(metricsText(health).find("kestro_agent_last_cycle_refused_answers " +
                                               std::to_string(c.refused ? 1 : 0) + "\n"),
                      std::string::npos)
                << metricsText(health);
        }
    }
    setMaxResponseSize(savedLimit);
    // The stages' lines stay as they were.
    EXPECT_EQ(logged("ERROR Failed to fetch execution targets: No response from API"), 8u);
}

// A maintenance page behind a redirect: the stage's parse error alone named neither the page's
// type nor the redirect.
TEST_F(KeptConnection, AnAnswerThatIsNotJsonNamesItsTypeAndWhereItCameFrom) {
    for (bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "kept" : "fresh");
        TempDir dir;
        ScopedLogFile log(dir.file("agent.log"));
        ScopedServerLoadSettings setting(reuse, false);
        TestServer server;
        CannedResponse redirect;
        redirect.status = 302;
        redirect.headers = {{"Location", "/maintenance.html"}};
        server.respond("/api/agent/execution-check", redirect);
        auto typed = [](const std::string& body, const std::string& type) {
            CannedResponse answer;
            answer.body = body;
            answer.contentType = type;
            return answer;
        };
        server.respond("/maintenance.html",
                       typed("<html>Down for maintenance</html>", "text/html; charset=utf-8"));
        server.respond("/api/blocklist/pending-unblocks", typed("{\"pending\": []}", "text/plain"));
        server.respond("/api/agent/list-files", typed("", "text/plain"));
        RequestWording words{"no response", "HTTP {status}", "none", "HTTP {status}"};
        EXPECT_TRUE(stageAnswer(getRequest("localhost", kToken, "/api/agent/execution-check"),
                                words, false, nullptr));
        // A body that begins as JSON is left to the parser, whatever its type.
        EXPECT_TRUE(stageAnswer(getRequest("localhost", kToken, "/api/blocklist/pending-unblocks"),
                                words, false, nullptr));
        EXPECT_TRUE(stageAnswer(getRequest("localhost", kToken, "/api/agent/list-files"), words,
                                false, nullptr));
        closeKeptConnection();
        std::vector<std::string> warnings;
        for (const std::string& line : logEntries(dir.file("agent.log"))) {
            if (line.rfind("WARNING", 0) == 0) warnings.push_back(line);
        }
        std::vector<std::string> expected = {
            "WARNING The answer from https://localhost/maintenance.html is not JSON (Content-Type: "
            "text/html; charset=utf-8), after a redirect from "
            "https://localhost/api/agent/execution-check",
            "WARNING The answer from https://localhost/api/agent/list-files is not JSON "
            "(Content-Type: text/plain)"};
        EXPECT_EQ(warnings, expected);
    }
}

}  // namespace
