/*
 * Runs the agent's HTTPS client against real listeners on the loopback interface and checks both
 * sides of each exchange: the result the caller gets, and what the server recorded or the agent
 * logged. Canned answers are set by path before the request goes out, and the recorded requests
 * are read afterwards. The tests climb from bare GET and POST calls, through form encoding and the
 * logging wrapper, to the block and unblock reports, then cover redirects, certificates and broken
 * connections. The client connects to the standard HTTPS port, so a server has to be gone before
 * the next one can listen on the same address.
 */
#include "server_api.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include "ip_reports.h"
#include "log.h"
#include "support/harness.h"
#include "support/raw_tls_server.h"
#include "version.h"

using namespace testing_support;

namespace {

// Distinctive enough that finding it in a log or in captured output can only mean the token itself
// was written there.
const char kToken[] = "s3cret-T0ken-value";

// A TLS server for "localhost" and a log file of the test's own.
class ServerApiTest : public testing::Test {
  protected:
    // Returns the raw text of the whole log, so an empty string means that nothing was logged;
    // tests that compare single entries use logEntries or readLog instead.
    std::string log() const { return readFile(dir_.file("agent.log")); }

    // The order of these members matters: log_ takes its path from dir_, so dir_ has to be
    // constructed first. Destruction runs the other way, which stops the server and releases the
    // log before the directory goes.
    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
    TestServer server_;
};

// A request that gets no response logs why; the line goes to a log of the test's own.
class FrameTest : public testing::Test {
  protected:
    // No server member here, unlike in ServerApiTest: the tests built on this start their own with
    // a chosen certificate, or first need the port to have no listener at all. As above, dir_ has
    // to come before log_.
    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
};
class ServerCertificate : public FrameTest {};
class ServerConnection : public FrameTest {};

// Compares the full list of values for each header, so a header sent twice fails just as a missing
// one does. With jsonContentType false the Content-Type is not looked at; a caller that needs it
// absent or different has to check that itself.
void expectStandardHeaders(const RecordedRequest& request, bool jsonContentType) {
    EXPECT_EQ(request.headerValues("Token"), std::vector<std::string>{kToken});
    EXPECT_EQ(request.headerValues("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.headerValues("X-Agent-Version"), std::vector<std::string>{KESTRO_VERSION});
    EXPECT_EQ(request.headerValues("agent"), std::vector<std::string>{"kestro-agent"});
    EXPECT_EQ(request.headerValues("version"), std::vector<std::string>{KESTRO_VERSION});
    if (jsonContentType) {
        EXPECT_EQ(request.headerValues("Content-Type"),
                  std::vector<std::string>{"application/json"});
    }
}

}  // namespace

// Covers the lowest layer, where the caller passes the body and its content type ready-made and
// gets back status and body unchanged.
TEST_F(ServerApiTest, FrameSendsStandardHeadersAndBody) {
    server_.respond("/get", 200, "{\"a\":1}");
    server_.respond("/post", 200, "ok");

    RequestResult got = getRequest("localhost", kToken, "/get");
    // ASSERT rather than EXPECT, because the result is dereferenced next and an empty one has no
    // response to read.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "{\"a\":1}");

    RequestResult posted =
        postRequest("localhost", kToken, "/post", "{\"x\":[]}", "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "ok");

    auto requests = server_.requests();
    // The count has to be certain before the requests are indexed; they are recorded in the order
    // they were sent, GET first.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    expectStandardHeaders(requests[0], false);
    // A GET without a content type argument must not send the header at all, which
    // expectStandardHeaders does not check when given false.
    EXPECT_TRUE(requests[0].headerValues("Content-Type").empty());
    EXPECT_EQ(requests[1].method, "POST");
    expectStandardHeaders(requests[1], true);
    EXPECT_EQ(requests[1].body, "{\"x\":[]}");
}

// The content type is an optional last argument of getRequest, so a GET can announce JSON although
// it has no body.
TEST_F(ServerApiTest, GetWithJsonContentTypeCarriesTheHeader) {
    server_.respond("/list", 200, "{}");
    ASSERT_TRUE(getRequest("localhost", kToken, "/list", /*debug=*/false, kJsonContentType));
    expectStandardHeaders(server_.requests().at(0), true);
}

// Encoding works byte by byte: a space becomes %20 and not a plus sign, and the two UTF-8 bytes of
// é become %C3%A9. The case with a zero byte passes its length explicitly, since a string built
// from the bare literal would end at that byte and test nothing.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    static const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
        {"a b&c=d", "a%20b%26c%3Dd"},
        {"+/?#%", "%2B%2F%3F%23%25"},
        {"\xc3\xa9\xe2\x9c\x85", "%C3%A9%E2%9C%85"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
        {"1.2.3.4/24", "1.2.3.4%2F24"},
    };
    // PrintToString escapes unprintable bytes, so a failing case can still be recognised in the
    // output.
    for (const auto& c : cases)
        EXPECT_EQ(percentEncode(c.in), c.out) << testing::PrintToString(c.in);
}

// Parameters come out sorted by key, not in the order they were added, and equal keys are both
// kept in insertion order: agent=kestro-agent stays before agent=second. An empty value still
// yields "ip=", and no parameters yield an empty body.
TEST(BuildFormBody, ParameterOrderAndEmptyValues) {
    Params params;
    params.emplace("version", "1.3.8");
    params.emplace("agent", "kestro-agent");
    params.emplace("ip", "");
    params.emplace("agent", "second");
    EXPECT_EQ(buildFormBody(params), "agent=kestro-agent&agent=second&ip=&version=1.3.8");
    EXPECT_EQ(buildFormBody({}), "");
}

// apiRequest counts 200 alone as success among these answers: even 201 and 204 return false and
// log an error. The 300 has no Location here and is reported like any other status.
TEST_F(ServerApiTest, ErrorStatusesAndNoResponseAreLogged) {
    static const int statuses[] = {201, 204, 300, 400, 404, 500};
    for (int status : statuses) {
        server_.respond("/api/blocklist/report", status, "body");
        EXPECT_FALSE(apiRequest("localhost", kToken, "/api/blocklist/report", {}, false)) << status;
        // The newest entry is the one under test, since each pass of the loop adds to the same
        // log.
        EXPECT_EQ(readLog(logFilePath).back().message,
                  "API Error " + std::to_string(status) + " from localhost/api/blocklist/report");
        EXPECT_EQ(readLog(logFilePath).back().level, "ERROR");
    }
    // The .invalid domain is reserved and does not resolve, so this fails without a server being
    // involved. The last entry is compared because the transport layer logs its own warning about
    // the cause just before it.
    EXPECT_FALSE(apiRequest("nonexistent.invalid", kToken, "/x", {}, false));
    EXPECT_EQ(logEntries(logFilePath).back(),
              "ERROR API request failed: No response from nonexistent.invalid/x");
}

// The masking has to hold in the log and in the echo on standard output alike, while the request
// itself still carries the real values.
TEST_F(ServerApiTest, DebugListingMasksTheToken) {
    server_.respond("/api/blocklist/report", 200, "");
    Params params;
    params.emplace("ip", "1.2.3.4");
    params.emplace("comment", "a b&c");
    // Capturing ends before the first ASSERT, so a failed request cannot leave standard output
    // redirected for later tests.
    testing::internal::CaptureStdout();
    RequestResult result = apiRequest("localhost", kToken, "/api/blocklist/report", params, true);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result);

    std::vector<std::string> entries = logEntries(logFilePath);
    // The exact list also fixes the order: address, headers, then parameters sorted by key, so
    // comment precedes ip although ip was added first. Parameter values appear as given, not
    // percent-encoded.
    std::vector<std::string> expected = {
        "DEBUG Sending request to: https://localhost/api/blocklist/report",
        "DEBUG   Header: Token: ********",
        "DEBUG   Header: Accept: application/json",
        "DEBUG   Header: X-Agent-Version: " KESTRO_VERSION,
        "DEBUG   Header: agent: kestro-agent",
        "DEBUG   Header: version: " KESTRO_VERSION,
        "DEBUG   Param: comment: a b&c",
        "DEBUG   Param: ip: 1.2.3.4",
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(log().find(kToken), std::string::npos);
    EXPECT_EQ(out.find(kToken), std::string::npos);
    EXPECT_NE(out.find("Header: Token: ********"), std::string::npos);
    // The listing shows "a b&c" but the wire carries "a%20b%26c"; unescaped, the ampersand would
    // split the comment into two parameters.
    EXPECT_EQ(server_.requests().at(0).body, "comment=a%20b%26c&ip=1.2.3.4");
    EXPECT_EQ(server_.requests().at(0).headerValues("Content-Type"),
              std::vector<std::string>{"application/x-www-form-urlencoded"});
}

// A successful request without the flag leaves both standard output and the log completely empty;
// the success message comes from the report functions one layer up, not from apiRequest.
TEST_F(ServerApiTest, NoDebugLinesWithoutTheFlag) {
    server_.respond("/api/blocklist/report", 200, "");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(apiRequest("localhost", kToken, "/api/blocklist/report", {{"ip", "1"}}, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log(), "");
}

// The address is passed on as given: "not-an-ip" is sent and reported as successful, because the
// server's answer alone decides the outcome. An unblock report has no comment parameter.
TEST_F(ServerApiTest, BlockAndUnblockReports) {
    server_.respond("/api/blocklist/report", 200, "");
    server_.respond("/api/blocklist/unblock", 200, "");
    EXPECT_TRUE(blockIp("localhost", kToken, "198.51.100.7", "brute force ✓", false));
    EXPECT_TRUE(unblockIp("localhost", kToken, "not-an-ip", false));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/blocklist/report");
    // The check mark is three bytes in UTF-8, hence %E2%9C%93.
    EXPECT_EQ(requests[0].body,
              "agent=kestro-agent&comment=brute%20force%20%E2%9C%93&ip=198.51.100.7&"
              "version=" KESTRO_VERSION);
    expectStandardHeaders(requests[0], false);
    EXPECT_EQ(requests[1].path, "/api/blocklist/unblock");
    EXPECT_EQ(requests[1].body, "agent=kestro-agent&ip=not-an-ip&version=" KESTRO_VERSION);
    EXPECT_EQ(
        logEntries(logFilePath),
        (std::vector<std::string>{"INFO \u2705 Blocked IP: 198.51.100.7 successfully reported.",
                                  "INFO \u2705 Unblocked IP: not-an-ip successfully reported."}));

    // Setting a path again replaces its earlier answer. From here on both reports fail, one
    // through a status other than 200 and one through a host that cannot be resolved.
    server_.respond("/api/blocklist/report", 201, "");
    // An empty comment is still sent as "comment=", not left out.
    EXPECT_FALSE(blockIp("localhost", kToken, "1.2.3.4", "", false));
    EXPECT_EQ(server_.requests().back().body,
              "agent=kestro-agent&comment=&ip=1.2.3.4&version=" KESTRO_VERSION);
    // The port is not split off: the whole string is taken as a host name, so the lookup fails
    // before anything is sent.
    EXPECT_FALSE(unblockIp("localhost:8443", kToken, "1.2.3.4", false));
    auto entries = logEntries(logFilePath);
    // The log starts with the two success lines; the last five are two from the 201 answer and
    // three from the unresolved host, where the transport warning, the API error and the report's
    // own error follow each other.
    std::vector<std::string> tail(entries.end() - 5, entries.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{
                  "ERROR API Error 201 from localhost/api/blocklist/report",
                  "ERROR \u274C API request failed while reporting blocked IP: 1.2.3.4",
                  "WARNING Request failed: POST https://localhost:8443/api/blocklist/unblock: "
                  "could not resolve host",
                  "ERROR API request failed: No response from localhost:8443/api/blocklist/unblock",
                  "ERROR \u274C API request failed while reporting unblocked IP: 1.2.3.4"}));
}

// The server does listen on port 443, so "localhost:443" would get through if the address were
// parsed as host and port. That no request arrives shows that the address is refused rather than
// trimmed or interpreted.
TEST_F(ServerApiTest, ServerAddressMustBeABareHostName) {
    server_.respond("/x", 200, "");
    for (const char* address :
         {"https://localhost", "localhost:443", "localhost/x", "", " localhost"}) {
        EXPECT_FALSE(getRequest(address, kToken, "/x")) << address;
    }
    EXPECT_TRUE(server_.requests().empty());
}

// Sets /hop/1 ... /hop/<count> as a chain of 302 redirects ending at /end.
void chainRedirects(TestServer& server, int count) {
    // With count 20, /hop/20 points to /end, so reaching it takes exactly 20 redirects and 21
    // requests.
    for (int i = 1; i <= count; ++i) {
        CannedResponse hop;
        hop.status = 302;
        hop.headers = {{"Location", i == count ? "/end" : "/hop/" + std::to_string(i + 1)}};
        server.respond("/hop/" + std::to_string(i), hop);
    }
    server.respond("/end", 200, "arrived");
}

TEST_F(ServerApiTest, FollowsTwentyRedirectsButNotTwentyOne) {
    chainRedirects(server_, 20);
    RequestResult twenty = getRequest("localhost", kToken, "/hop/1");
    ASSERT_TRUE(twenty);
    EXPECT_EQ(twenty->body, "arrived");
    // Redirects that stay on the same host carry the full set of headers, token included, on every
    // hop.
    for (const auto& request : server_.requests()) expectStandardHeaders(request, false);
    EXPECT_EQ(server_.requests().size(), 21u);

    // Without this the 21 requests of the first chain would be counted again below.
    server_.clearRequests();
    chainRedirects(server_, 21);
    EXPECT_FALSE(getRequest("localhost", kToken, "/hop/1"));
    // The limit shows in what was asked: /hop/1 to /hop/21 are requested, and the redirect in the
    // last answer is the twenty-first, so /end is not.
    EXPECT_EQ(server_.requests().size(), 21u);
    EXPECT_TRUE(server_.requestsTo("/end").empty());
}

// Only 303 turns the POST into a GET without a body; 301, 302, 307 and 308 repeat method and body.
// Relative locations resolve against /a/start, so "target" becomes /a/target and "../d/./target"
// becomes /d/target. Other schemes, user information in the address and a missing Location end in
// no response.
TEST_F(ServerApiTest, RedirectStatusesAndLocations) {
    static const struct {
        int status;
        std::string location;
        std::string arrivedAt;  // "" = no response expected
        std::string method;
        std::string body;
    } cases[] = {
        {301, "/d/target", "/d/target", "POST", "payload"},
        {307, "https://localhost/d/target", "/d/target", "POST", "payload"},
        {308, "HTTPS://localhost:443/d/target?q=1", "/d/target", "POST", "payload"},
        {302, "target", "/a/target", "POST", "payload"},
        {302, "../d/./target", "/d/target", "POST", "payload"},
        {302, "//localhost/d/target#frag", "/d/target", "POST", "payload"},
        {303, "/d/target", "/d/target", "GET", ""},
        {302, "http://localhost/d/target", "", "", ""},
        {302, "ftp://localhost/d/target", "", "", ""},
        {302, "", "", "", ""},
        {304, "", "", "", ""},
        {302, "https://user@localhost/d/target", "", "", ""},
    };
    for (const auto& c : cases) {
        server_.clearRequests();
        CannedResponse redirect;
        redirect.status = c.status;
        // An empty location in the table means that no Location header is sent, not that an empty
        // one is.
        if (!c.location.empty()) redirect.headers = {{"Location", c.location}};
        server_.respond("/a/start", redirect);
        // The target gets an answer even in the refused cases, so a redirect followed by mistake
        // would succeed and be noticed.
        server_.respond(c.arrivedAt.empty() ? "/d/target" : c.arrivedAt, 200, "done");
        RequestResult result =
            postRequest("localhost", kToken, "/a/start", "payload", "text/plain");
        std::string label = std::to_string(c.status) + " " + c.location;
        if (c.arrivedAt.empty()) {
            EXPECT_FALSE(result) << label;
            // One request means that the refusal came before anything was sent to the new
            // location.
            EXPECT_EQ(server_.requests().size(), 1u) << label;
            continue;
        }
        ASSERT_TRUE(result) << label;
        EXPECT_EQ(result->body, "done") << label;
        auto requests = server_.requests();
        ASSERT_EQ(requests.size(), 2u) << label;
        EXPECT_EQ(requests[1].path, c.arrivedAt) << label;
        EXPECT_EQ(requests[1].method, c.method) << label;
        EXPECT_EQ(requests[1].body, c.body) << label;
        expectStandardHeaders(requests[1], false);
    }
}

// The 300 comes back as an ordinary response despite its Location, which leaves it to the caller
// to treat the status as an error.
TEST_F(ServerApiTest, StatusThreeHundredIsAnErrorNotARedirect) {
    CannedResponse multiple;
    multiple.status = 300;
    multiple.headers = {{"Location", "/end"}};
    server_.respond("/start", multiple);
    server_.respond("/end", 200, "");
    RequestResult result = getRequest("localhost", kToken, "/start");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 300);
    EXPECT_TRUE(server_.requestsTo("/end").empty());
}

TEST_F(ServerApiTest, RedirectToPlainHttpSendsNothingThere) {
    // An empty certificate name makes this a plain HTTP listener, and port 80 is where the
    // redirect's address leads.
    TestServer plain("", 80);
    plain.respond("/steal", 200, "");
    CannedResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "http://localhost/steal"}};
    server_.respond("/start", redirect);
    EXPECT_FALSE(getRequest("localhost", kToken, "/start"));
    EXPECT_TRUE(plain.requests().empty());
    // The plain listener does answer, so "nothing received" is not an accident.
    ASSERT_TRUE(httplib::Client("127.0.0.1", 80).Get("/probe"));
    // The probe is the one request recorded, and it is counted after the check above so that it
    // cannot disturb it.
    EXPECT_EQ(plain.requests().size(), 1u);
}

// The accepted certificate is the control: without it, a client that refused everything would
// pass. The last case shows that a matching common name does not help once the certificate has a
// subjectAltName for another host.
TEST_F(ServerCertificate, UntrustedOrMismatchedCertificatesGetNoResponse) {
    static const struct {
        const char* cert;
        bool accepted;
    } cases[] = {
        {"localhost", true},
        {"selfsigned", false},  // not signed by a trusted CA
        {"other", false},       // names other.example only
        {"sancn", false},       // subjectAltName other.example, CN localhost
    };
    for (const auto& c : cases) {
        // Created inside the loop so that each server frees the port before the next one starts.
        TestServer server(c.cert);
        server.respond("/x", 200, "");
        EXPECT_EQ(static_cast<bool>(getRequest("localhost", kToken, "/x")), c.accepted) << c.cert;
    }
}

// The same certificate is valid for localhost and for 127.0.0.1. The second server can share the
// port because it binds another loopback address, which its certificate does not name.
TEST_F(ServerCertificate, IpAddressIsCheckedAgainstIpSubjectAltName) {
    TestServer server("localhost");
    server.respond("/x", 200, "");
    EXPECT_TRUE(getRequest("127.0.0.1", kToken, "/x"));
    TestServer otherServer("other", 443, "127.0.0.2");
    EXPECT_FALSE(getRequest("127.0.0.2", kToken, "/x"));
}

TEST_F(ServerConnection, NoListenerAndBrokenBodyGetNoResponse) {
    // Has to come before the server is started, since it needs the port to be without a listener.
    EXPECT_FALSE(getRequest("localhost", kToken, "/x"));
    TestServer server;
    CannedResponse cut;
    cut.body = std::string(100000, 'x');
    // A body that breaks off makes the whole request fail; the caller does not get a result
    // holding the part that did arrive.
    cut.cutBody = true;
    server.respond("/cut", cut);
    EXPECT_FALSE(getRequest("localhost", kToken, "/cut"));
}

TEST_F(ServerConnection, ServerClosingBeforeTheBodyIsReadDoesNotKillTheAgent) {
    // The default disposition, whatever an earlier test in this process left (the HTTP
    // library's test server ignores SIGPIPE for good): with it a write into the reset
    // connection would end the process.
    struct sigaction found {};
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    // Installs the default and stores the previous disposition in found, which the last line of
    // the test puts back for the tests that follow.
    sigaction(SIGPIPE, &byDefault, &found);
    {
        // Answers 401 as soon as the request's head is in and closes without reading the body,
        // as some proxies do: closing with unread data resets the connection, and the client's
        // next write then fails.
        RawServerOptions options;
        // Leaves the request body unread in the server, which is what turns its close into a
        // reset.
        options.readBody = false;
        RawTlsServer server(
            [](long, const std::string&) {
                return std::vector<RawChunk>{{rawHttpAnswer(401, "")}};
            },
            options);
        // Surviving the loop at all means no SIGPIPE ended the process; one try alone does
        // not always hit the write after the reset.
        for (int i = 0; i < 8; ++i) {
            // The body is 8 << 20 bytes, or 8 MiB, so the client is very likely still writing when
            // the server closes.
            RequestResult result = postRequest("localhost", kToken, "/api/agent/get-updates",
                                               std::string(8 << 20, 'x'), "application/json");
            // Both outcomes are right: the client may read the early 401 or lose the connection
            // first. What matters is that the process is still running.
            if (result) {
                EXPECT_EQ(result->status, 401);
            }
        }
    }
    struct sigaction after {};
    // A null new action only queries, so this shows what the requests left behind. If the client
    // ignored the signal for the whole process, child processes would inherit that.
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL) << "commands started later must get the default SIGPIPE";
    sigaction(SIGPIPE, &found, nullptr);
}
