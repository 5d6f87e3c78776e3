// reuse_connections and conditional_list: one kept-alive connection a cycle with its TLS session
// resumed at the next, and the tracked-file list asked for with If-None-Match. Off, the
// requests and connections are those of one fresh client per request.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conditional_list.h"
#include "config.h"
#include "connection_cache.h"
#include "log.h"
#include "managed_files.h"
#include "server_api.h"
#include "settings.h"
#include "support/connect_proxy.h"
#include "support/harness.h"
#include "support/process_state.h"
#include "support/raw_tls_server.h"
#include "support/test_server.h"

using namespace testing_support;

namespace {

const char kToken[] = "load-T0ken";
// Shared by the service test and the conditional list tests, which set answers for this path and
// read back its recorded requests.
const char kListPath[] = "/api/agent/list-files";

class ServerLoad : public testing::Test {
  protected:
    std::vector<std::string> log() const { return logEntries(dir_.file("agent.log")); }
    size_t logged(const std::string& text) const {
        return countEntriesWith(dir_.file("agent.log"), text);
    }

    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
};

// Three requests as one cycle sends them, then the end of the cycle.
void runCycle(const std::string& server = "localhost") {
    // The debug flag is on so that the lines about new connections, which the tests count, are
    // written.
    for (const char* path : {"/one", "/two", "/three"}) {
        RequestResult result = getRequest(server, kToken, path, true);
        EXPECT_TRUE(result) << path;
        // EXPECT does not leave the function, so the result needs its own check before it is read.
        // That way a failed request still gets as far as the close below.
        if (result) {
            EXPECT_EQ(result->status, 200) << path;
        }
    }
    // Ends the connection but keeps its TLS session, which is what lets the next cycle resume.
    // Without this call the next cycle would simply go on using the open connection.
    closeKeptConnection();
}

void answerAll(TestServer& server) {
    for (const char* path : {"/one", "/two", "/three"}) server.respond(path, 200, "{}");
}

// Two cycles of three requests make six full handshakes, none resumed. Each request asks the
// server to close, and no connection lines are logged even with debug on.
TEST_F(ServerLoad, OffEveryRequestHasAConnectionOfItsOwnAsBefore) {
    TestServer server;
    answerAll(server);
    runCycle();
    runCycle();
    EXPECT_EQ(server.fullHandshakes(), 6);
    EXPECT_EQ(server.resumedHandshakes(), 0);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.headerValues("Connection"), std::vector<std::string>{"close"});
        EXPECT_TRUE(request.headerValues("If-None-Match").empty());
    }
    EXPECT_EQ(logged("New connection"), 0u);
}

// Both protocol versions are run because they hand over sessions differently: in TLS 1.3 the
// ticket arrives after the handshake, in TLS 1.2 as part of it. A client that looked for the
// session right after connecting could work with one and fail with the other.
TEST_F(ServerLoad, OneConnectionACycleAndTheSessionResumedAtTheNext) {
    static const struct {
        const char* name;
        int maxVersion;
    } versions[] = {{"TLS 1.3", TLS1_3_VERSION}, {"TLS 1.2", TLS1_2_VERSION}};
    for (const auto& version : versions) {
        // The first argument switches connection reuse, the second the conditional list. The
        // object lives for one pass, and the second version starts with a full handshake again.
        ScopedServerLoadSettings on(true, false);
        // Emptied so that the line counts at the end of the pass belong to this version alone.
        writeFile(dir_.file("agent.log"), "");
        TestServer server;
        server.setMaxTlsVersion(version.maxVersion);
        answerAll(server);
        runCycle();
        // Checked after the first cycle on its own, to show that its three requests shared one
        // handshake before resumption comes into play.
        EXPECT_EQ(server.fullHandshakes(), 1) << version.name;
        EXPECT_EQ(server.resumedHandshakes(), 0) << version.name;
        runCycle();
        runCycle();
        EXPECT_EQ(server.fullHandshakes(), 1) << version.name;
        EXPECT_EQ(server.resumedHandshakes(), 2) << version.name;
        // Three cycles of three requests travel over three connections: one with a full handshake
        // and two resumed.
        ASSERT_EQ(server.requests().size(), 9u) << version.name;
        for (const auto& request : server.requests()) {
            // Connections are persistent by default in HTTP/1.1, so keeping one open needs no
            // header.
            EXPECT_TRUE(request.headerValues("Connection").empty()) << version.name;
            EXPECT_EQ(request.headerValues("Token"), std::vector<std::string>{kToken});
        }
        EXPECT_EQ(logged("DEBUG New connection to localhost:443 (full TLS handshake)"), 1u)
            << version.name;
        EXPECT_EQ(logged("DEBUG New connection to localhost:443 (TLS session resumed)"), 2u)
            << version.name;
    }
}

// The service as it runs from its configuration: the settings reach the frame, and each cycle's
// end closes the connection and keeps the session.
TEST_F(ServerLoad, TheServiceMakesOneConnectionACycleFromItsConfiguration) {
    TestServer server;
    for (const char* path : {"/api/agent/execution-check", "/api/blocklist/pending-unblocks"})
        server.respond(path, 200, "{}");
    // An empty list of tracked files leaves nothing to fetch updates for, so a cycle consists of
    // exactly three requests.
    server.respond(kListPath, 200, R"({"tracked_files": {}})");
    // The agent runs as a process of its own, so the settings have to reach it through this file;
    // a scoped setting in the test would not. An interval of 0 lets the cycles follow each other
    // at once.
    std::string agentLog = writeAgentConfig(
        dir_, kToken,
        {{"check_interval", "0"}, {"reuse_connections", "yes"}, {"conditional_list", "yes"}});
    AgentProcess agent({}, dir_.path());
    // The message marks the start of a cycle, so the fourth one proves that three have finished.
    ASSERT_TRUE(agent.waitForMessage(agentLog, "Running scheduled API check...", 4));
    agent.stop();
    // Three cycles done at least, each its three requests on one connection; the stop may end
    // the last cycle between its handshake and its first request.
    long connections = server.fullHandshakes() + server.resumedHandshakes();
    EXPECT_GE(connections, 3);
    // Every connection after the first must have resumed the session, however many cycles ran
    // before the stop.
    EXPECT_EQ(server.fullHandshakes(), 1);
    // With four connections, the count lies between 9, when the last one was stopped before its
    // first request, and 12, when its cycle was complete.
    EXPECT_GE(static_cast<long>(server.requests().size()), 3 * (connections - 1));
    EXPECT_LE(static_cast<long>(server.requests().size()), 3 * connections);
}

TEST_F(ServerLoad, ARedirectToAnotherHostGetsAConnectionOfItsOwnWithoutTheToken) {
    ScopedServerLoadSettings on(true, false);
    TestServer server;  // 127.0.0.1 is another name of the same server and certificate
    answerAll(server);
    // Leaves a session behind for the next cycle and accounts for the first of the two full
    // handshakes counted below.
    runCycle();
    CannedResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "https://127.0.0.1/elsewhere"}};
    server.respond("/start", redirect);
    server.respond("/elsewhere", 200, "{}");
    // Clears the recorded requests but not the handshake counts, which still include the first
    // cycle.
    server.clearRequests();
    ASSERT_TRUE(getRequest("localhost", kToken, "/start", true));
    // Sent after the redirect to show that the visit to the other host did not displace the kept
    // connection: it causes no further handshake.
    ASSERT_TRUE(getRequest("localhost", kToken, "/one", true));
    closeKeptConnection();
    // The kept session resumed on the server's own connection; the other host got a full
    // handshake on a connection that was not kept.
    EXPECT_EQ(server.resumedHandshakes(), 1);
    EXPECT_EQ(server.fullHandshakes(), 2);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/elsewhere");
    EXPECT_TRUE(requests[1].headerValues("Token").empty());
    EXPECT_EQ(requests[1].headerValues("Connection"), std::vector<std::string>{"close"});
    EXPECT_EQ(requests[2].headerValues("Token"), std::vector<std::string>{kToken});
}

TEST_F(ServerLoad, AKeptConnectionTheServerClosedIsOpenedAgainOnce) {
    ScopedServerLoadSettings on(true, false);
    // The first connection answers and stays silent while the next request comes, then closes
    // with it unread; every later connection answers and closes.
    RawTlsServer raw([](long connection, const std::string&) {
        std::string keepAlive = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        // The first answer gives a Content-Length and no close, so the client believes that the
        // connection can be used again. The empty second chunk holds it open in silence before the
        // server closes.
        if (connection == 0) return std::vector<RawChunk>{{keepAlive}, {"", 400}};
        return std::vector<RawChunk>{{rawHttpAnswer(200, "{}")}};
    });
    ASSERT_TRUE(getRequest("localhost", kToken, "/first", true));
    RequestResult second = getRequest("localhost", kToken, "/second", true);
    // Closed before the assertion, which would otherwise leave the test with the connection still
    // kept.
    closeKeptConnection();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "{}");
    EXPECT_EQ(raw.connections(), 2);
    auto heads = raw.requestHeads();
    // The second request is recorded once, from the new connection, because the first connection
    // closed without reading it.
    ASSERT_EQ(heads.size(), 2u);
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(heads[1].rfind("GET /second ", 0), 0u) << heads[1];
    EXPECT_EQ(logged("DEBUG The kept connection was closed by the server; reconnecting"), 1u);
    // The reconnection is noted as debug information; since the request succeeds in the end, it
    // must not show up as a failure.
    EXPECT_EQ(logged("WARNING Request failed"), 0u);
}

TEST_F(ServerLoad, TheLimitsHoldPerRequestOnAKeptConnection) {
    ScopedServerLoadSettings on(true, false);
    TestServer server;
    size_t savedLimit = maxResponseSize();
    RequestTimeLimits savedTimes = requestTimeLimits();
    setMaxResponseSize(1000);
    server.respond("/small", 200, std::string(900, 'a'));
    server.respond("/large", 200, std::string(1100, 'b'));
    CannedResponse slow;
    slow.delayMs = 2500;
    slow.body = "{}";
    server.respond("/slow", slow);
    // Under the limit each time: the count starts again with each request on the connection.
    EXPECT_TRUE(getRequest("localhost", kToken, "/small"));
    EXPECT_TRUE(getRequest("localhost", kToken, "/small"));
    EXPECT_FALSE(getRequest("localhost", kToken, "/large"));
    EXPECT_TRUE(getRequest("localhost", kToken, "/small"));
    setRequestTimeLimits({1, 1, 5});
    EXPECT_FALSE(getRequest("localhost", kToken, "/slow"));
    setRequestTimeLimits(savedTimes);
    // A server that did not answer is not asked again in the same cycle: the next one.
    closeKeptConnection();
    EXPECT_TRUE(getRequest("localhost", kToken, "/small"));
    closeKeptConnection();
    setMaxResponseSize(savedLimit);
    std::vector<std::string> warnings;
    for (const auto& line : log()) {
        if (line.rfind("WARNING", 0) == 0) warnings.push_back(line);
    }
    std::vector<std::string> expected = {
        "WARNING Request failed: GET https://localhost/large: response larger than 1000 bytes",
        "WARNING Request failed: GET https://localhost/slow: timed out after 1s"};
    EXPECT_EQ(warnings, expected);
    // A failed request drops its connection: three connections for the six requests.
    EXPECT_EQ(server.fullHandshakes() + server.resumedHandshakes(), 3);
}

// The tunnel belongs to the connection: two cycles open two tunnels for six requests, and the
// session is resumed through the second just as it is without a proxy.
TEST_F(ServerLoad, AKeptConnectionGoesThroughTheProxyTunnelOnce) {
    ScopedServerLoadSettings on(true, false);
    TestServer server;
    answerAll(server);
    ConnectProxy proxy;
    ScopedHttpsProxy viaProxy("http://127.0.0.1:" + std::to_string(proxy.port()));
    runCycle();
    runCycle();
    EXPECT_EQ(proxy.heads().size(), 2u);
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(server.resumedHandshakes(), 1);
}

TEST_F(ServerLoad, TheTwoSettingsTakeYesOrNo) {
    static const struct {
        std::string value;
        bool on;
        std::string problem;  // as --check-config and a reload report it
    } cases[] = {
        {"", false, ""},
        {"no", false, ""},
        {"yes", true, ""},
        {"Yes", false, "must be yes or no"},
        {"1", false, "must be yes or no"},
        {"yes please", false, "must be yes or no"},
    };
    for (const char* key : {"reuse_connections", "conditional_list"}) {
        for (const auto& c : cases) {
            writeFile(dir_.file("agent.log"), "");
            writeFile(dir_.file("k.conf"), std::string(key) + "=" + c.value + "\n");
            ConfigParser config;
            ASSERT_TRUE(config.loadConfig(dir_.file("k.conf")));
            Settings settings = readSettings(config, false);
            bool on = std::string(key) == "reuse_connections" ? settings.reuseConnections
                                                              : settings.conditionalList;
            EXPECT_EQ(on, c.on) << key << "=" << c.value;
            std::string expected =
                c.problem.empty() ? "" : std::string(key) + " '" + c.value + "': " + c.problem;
            // The check reports it as a warning; the start and a reload go on with "no".
            EXPECT_EQ(configValueProblem(*findConfigKey(key), c.value, settingProblem), expected)
                << key << "=" << c.value;
            EXPECT_TRUE(readsDefaultOnBadValue(key));
            EXPECT_EQ(firstSettingProblem(config), "") << key << "=" << c.value;
            std::vector<std::string> warned;
            if (!c.problem.empty())
                warned.push_back("WARNING Invalid '" + std::string(key) +
                                 "' in config. Using default (no).");
            EXPECT_EQ(log(), warned) << key << "=" << c.value;
        }
    }
}

// The bundled server's rule: the list's SHA-1 as a strong ETag, 304 when If-None-Match names it.
class ConditionalList : public ServerLoad {
  protected:
    void serveList(bool withTag) {
        // The handler captures the object, not copies of its strings, so a test changes what the
        // server answers by assigning tag_ or list_, without calling serveList again. withTag is
        // copied and stays fixed.
        server_.respondWith(kListPath, [this, withTag](const RecordedRequest& request) {
            CannedResponse answer;
            std::vector<std::string> asked = request.headerValues("If-None-Match");
            if (withTag && !asked.empty() && asked[0] == tag_) {
                answer.status = 304;
            } else {
                answer.body = list_;
            }
            // A 304 carries the tag too, just as the full answer does.
            if (withTag) answer.headers = {{"ETag", tag_}};
            return answer;
        });
    }
    // Gives one inner list for each request, in order; an empty one stands for a request without
    // If-None-Match.
    std::vector<std::vector<std::string>> sentTags() const {
        std::vector<std::vector<std::string>> tags;
        for (const auto& request : server_.requestsTo(kListPath))
            tags.push_back(request.headerValues("If-None-Match"));
        return tags;
    }

    TestServer server_;
    // The quotation marks are part of an ETag and have to come back unchanged for the comparison
    // in serveList to match.
    std::string tag_ = "\"1111\"";
    std::string list_ = R"({"tracked_files": {"/etc/a.conf": "00"}})";
};

// The first request has no tag and gets the list; the second sends 1111 and gets a 304. After the
// change the third still sends 1111, which no longer matches and brings the new list, and the
// fourth sends 2222.
TEST_F(ConditionalList, ANotModifiedListIsTheKeptOne) {
    ScopedServerLoadSettings on(false, true);
    serveList(true);
    TrackedFileList first = fetchTrackedFiles("localhost", kToken, false);
    TrackedFileList second = fetchTrackedFiles("localhost", kToken, true);
    ASSERT_EQ(first.kind, TrackedFileList::Kind::List);
    EXPECT_EQ(second.kind, TrackedFileList::Kind::List);
    EXPECT_EQ(second.files, first.files);
    EXPECT_EQ(second.files.at("/etc/a.conf"), std::optional<std::string>("00"));
    // The list changes on the server: a new tag, a new list.
    tag_ = "\"2222\"";
    list_ = R"({"tracked_files": {}})";
    TrackedFileList third = fetchTrackedFiles("localhost", kToken, false);
    TrackedFileList fourth = fetchTrackedFiles("localhost", kToken, false);
    EXPECT_EQ(third.kind, TrackedFileList::Kind::List);
    EXPECT_TRUE(third.files.empty());
    EXPECT_EQ(fourth.kind, TrackedFileList::Kind::List);
    // An empty list is kept and reused like any other, so it must not be mistaken for having
    // nothing kept.
    EXPECT_EQ(fourth.files, third.files);
    std::vector<std::vector<std::string>> expected = {{}, {"\"1111\""}, {"\"1111\""}, {"\"2222\""}};
    EXPECT_EQ(sentTags(), expected);
    // One line for the second fetch and one for the fourth, although their last arguments differ.
    EXPECT_EQ(logged("DEBUG Tracked files not modified (304); using the kept list"), 2u);
    EXPECT_EQ(logged("ERROR"), 0u);
}

TEST_F(ConditionalList, WithoutATagOrWithTheSettingOffTheRequestsAreUnconditional) {
    static const struct {
        const char* label;
        bool on;
        bool serverTags;
        std::string tag;
    } cases[] = {
        {"off", false, true, "\"1111\""},
        {"no ETag", true, false, "\"1111\""},
        {"ETag with a blank", true, true, "\"11 11\""},
        {"ETag too long", true, true, "\"" + std::string(300, 'a') + "\""},
    };
    for (const auto& c : cases) {
        ScopedServerLoadSettings settings(false, c.on);
        server_.clearRequests();
        tag_ = c.tag;
        serveList(c.serverTags);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(fetchTrackedFiles("localhost", kToken, false).files.size(), 1u) << c.label;
        }
        EXPECT_EQ(sentTags(), std::vector<std::vector<std::string>>(3)) << c.label;
    }
}

// With nothing kept, a 304 has no list to stand for. It then goes the way of the other 3xx
// answers, is refused for having no Location, and the fetch ends as Missing.
TEST_F(ConditionalList, A304ToAnUnconditionalRequestIsTheStagesError) {
    ScopedServerLoadSettings on(false, true);
    CannedResponse notModified;
    notModified.status = 304;
    notModified.headers = {{"ETag", tag_}};
    server_.respond(kListPath, notModified);
    EXPECT_EQ(fetchTrackedFiles("localhost", kToken, false).kind, TrackedFileList::Kind::Missing);
    std::vector<std::string> expected = {
        "DEBUG Requesting tracked files from: localhost",
        "WARNING Request failed: GET https://localhost/api/agent/list-files: redirect without a "
        "location",
        "ERROR Failed to fetch tracked files from localhost (no response from server)"};
    EXPECT_EQ(log(), expected);
}

// A new tag arrives with a body that does not parse. The result is Missing; the earlier list is
// not served in its place, although it had been read without trouble.
TEST_F(ConditionalList, AListThatNoLongerParsesIsForgotten) {
    ScopedServerLoadSettings on(false, true);
    serveList(true);
    ASSERT_EQ(fetchTrackedFiles("localhost", kToken, false).kind, TrackedFileList::Kind::List);
    tag_ = "\"3333\"";
    list_ = "{not json";
    EXPECT_EQ(fetchTrackedFiles("localhost", kToken, false).kind, TrackedFileList::Kind::Missing);
    // The broken list was not kept under its tag: the next request asks unconditionally.
    EXPECT_EQ(fetchTrackedFiles("localhost", kToken, false).kind, TrackedFileList::Kind::Missing);
    // The empty last entry shows that both tags are gone: 3333 was not stored, and 1111 was
    // dropped along with its list.
    std::vector<std::vector<std::string>> expected = {{}, {"\"1111\""}, {}};
    EXPECT_EQ(sentTags(), expected);
}

}  // namespace
