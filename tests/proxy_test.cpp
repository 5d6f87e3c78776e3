#include "proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "config.h"
#include "log.h"
#include "server_api.h"
#include "support/connect_proxy.h"
#include "support/harness.h"
#include "support/process_state.h"

using namespace testing_support;

namespace {

const char kToken[] = "proxy-T0ken-never-seen";

// A TLS management server for "localhost", a CONNECT proxy beside it and a log of the test's own.
class ProxyTunnel : public testing::Test {
  protected:
    std::string proxyUrl(const std::string& credentials = "") const {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(proxy_.port());
    }
    std::string proxyAt() const { return "proxy 127.0.0.1:" + std::to_string(proxy_.port()); }
    std::vector<std::string> log() const { return logEntries(dir_.file("agent.log")); }

    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
    TestServer server_;
    ConnectProxy proxy_;
};

}  // namespace

TEST(HttpsProxySetting, ReadsTheFormsOperatorsWrite) {
    static const struct {
        const char* url;
        const char* problem;  // "" when the URL is taken
        const char* host;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"http://proxy.example:3128", "", "proxy.example", 3128, "", ""},
        {"http://proxy.example:3128/", "", "proxy.example", 3128, "", ""},
        {"http://10.0.0.1:8080", "", "10.0.0.1", 8080, "", ""},
        {"http://[fd00::1]:8080", "", "fd00::1", 8080, "", ""},
        {"http://ops:pa%3Ass@proxy.example:3128", "", "proxy.example", 3128, "ops", "pa:ss"},
        {"http://ops:p@ss@proxy.example:3128", "", "proxy.example", 3128, "ops", "p@ss"},
        {"https://proxy.example:3128", "not an http:// URL (http://[user:password@]host:port)", "",
         0, "", ""},
        {"proxy.example:3128", "not an http:// URL (http://[user:password@]host:port)", "", 0, "",
         ""},
        {"http://proxy.example", "no port (http://[user:password@]host:port)", "", 0, "", ""},
        {"http://[fd00::1]", "no port (http://[user:password@]host:port)", "", 0, "", ""},
        {"http://proxy.example:0", "the port is no number from 1 to 65535", "", 0, "", ""},
        {"http://proxy.example:65536", "the port is no number from 1 to 65535", "", 0, "", ""},
        {"http://proxy.example:31x", "the port is no number from 1 to 65535", "", 0, "", ""},
        {"http://:3128", "no host", "", 0, "", ""},
        {"http://[nonsense]:3128", "not an IPv6 address in brackets", "", 0, "", ""},
        {"http://proxy.example:3128/path",
         "a proxy URL holds no path, query or blank (http://[user:password@]host:port)", "", 0, "",
         ""},
        {"http://ops@proxy.example:3128", "the user is given without a password", "", 0, "", ""},
        {"http://:secret@proxy.example:3128", "the user is empty", "", 0, "", ""},
        {"http://ops:bad%zz@proxy.example:3128", "the user or password holds a bad %-escape", "", 0,
         "", ""},
        {"http://ops:a%0d%0aX:1@proxy.example:3128",
         "the user or password holds a colon or line break where none may be", "", 0, "", ""},
    };
    for (const auto& c : cases) {
        HttpsProxy proxy;
        EXPECT_EQ(parseHttpsProxy(c.url, proxy), c.problem) << c.url;
        if (*c.problem) continue;
        EXPECT_EQ(proxy.host, c.host) << c.url;
        EXPECT_EQ(proxy.port, c.port) << c.url;
        EXPECT_EQ(proxy.user, c.user) << c.url;
        EXPECT_EQ(proxy.password, c.password) << c.url;
    }
}

TEST(HttpsProxySetting, CheckConfigNeverShowsTheCredentials) {
    TempDir dir;
    std::string path = dir.file("agent.conf");
    writeConfig(path, {{"api_url", "localhost"},
                       {"auth_token", "t"},
                       {"https_proxy", "http://ops:hunter2@proxy.example"}});
    std::vector<ConfigProblem> problems = checkConfigFile(path);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].text, "https_proxy: no port (http://[user:password@]host:port)");
    EXPECT_EQ(describeHttpsProxy("http://ops:hunter2@proxy.example:3128"),
              "http://proxy.example:3128 (with user and password)");
    EXPECT_EQ(describeHttpsProxy(""), "(not set: direct)");
}

TEST_F(ProxyTunnel, CarriesTheRequestEndToEndAndTheProxySeesNoToken) {
    server_.respond("/api/x", 200, "{\"through\":true}");
    static const struct { const char* credentials; } cases[] = {{""}, {"ops:s%40fe-pw@"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials);
        // Base64 of "ops:s@fe-pw".
        proxy_.requireCredentials(*c.credentials ? "b3BzOnNAZmUtcHc=" : "");
        size_t before = proxy_.heads().size();
        server_.clearRequests();
        ScopedHttpsProxy route(proxyUrl(c.credentials));

        RequestResult got = getRequest("localhost", kToken, "/api/x");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->body, "{\"through\":true}");
        std::vector<std::string> heads = proxy_.heads();
        ASSERT_EQ(heads.size(), before + 1);
        EXPECT_EQ(heads.back().rfind("CONNECT localhost:443 HTTP/1.1\r\n", 0), 0u) << heads.back();
        EXPECT_EQ(heads.back().find(kToken), std::string::npos);
        // The TLS session is the server's: the tunnel carried ciphertext only.
        EXPECT_EQ(proxy_.relayed().find(kToken), std::string::npos);
        EXPECT_EQ(proxy_.relayed().find("/api/x"), std::string::npos);
        std::vector<RecordedRequest> requests = server_.requestsTo("/api/x");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].headerValues("Token"), std::vector<std::string>{kToken});
        // The proxy's credentials are the proxy's: the management server never gets them.
        EXPECT_TRUE(requests[0].headerValues("Proxy-Authorization").empty());
    }
    for (const std::string& line : log()) EXPECT_EQ(line.find("s@fe-pw"), std::string::npos);
}

TEST_F(ProxyTunnel, TheCertificateCheckStaysWithTheServer) {
    // The proxy opens the tunnel to a server whose certificate names another host.
    server_.setCertificatePlan({"other"});
    server_.respond("/api/x", 200, "{}");
    ScopedHttpsProxy route(proxyUrl());
    EXPECT_FALSE(getRequest("localhost", kToken, "/api/x"));
    std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = "WARNING Request failed: GET https://localhost/api/x: " + proxyAt() +
                           ": certificate verify failed: ";
    EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
    EXPECT_TRUE(server_.requestsTo("/api/x").empty());
}

TEST_F(ProxyTunnel, FailuresNameTheProxy) {
    // A port where nothing listens: a proxy of its own, gone again.
    int closedPort = ConnectProxy().port();
    static const struct {
        const char* label;
        const char* setting;  // "" for the test's proxy, "closed" for a port nobody holds
        const char* credentials;
        const char* refusal;
        const char* cause;
    } cases[] = {
        {"refused", "closed", "", "", "connect: Connection refused"},
        {"no credentials", "", "", "", "answered 407 Proxy Authentication Required"},
        {"wrong password", "", "ops:wrong-pw@", "", "answered 407 Proxy Authentication Required"},
        {"forbidden", "", "", "HTTP/1.1 403 Forbidden", "answered 403 Forbidden"},
        {"not a proxy", "", "", "SSH-2.0-OpenSSH_9.2", "answered no HTTP status line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Base64 of "ops:right-pw"; a refusal comes before the proxy looks at credentials.
        proxy_.requireCredentials("b3BzOnJpZ2h0LXB3");
        proxy_.refuseWith(c.refusal);
        bool closed = std::string(c.setting) == "closed";
        std::string url =
            closed ? "http://127.0.0.1:" + std::to_string(closedPort) : proxyUrl(c.credentials);
        std::string at = closed ? "proxy 127.0.0.1:" + std::to_string(closedPort) : proxyAt();
        writeFile(dir_.file("agent.log"), "");
        ScopedHttpsProxy route(url);
        EXPECT_FALSE(getRequest("localhost", kToken, "/api/x"));
        EXPECT_EQ(log(), std::vector<std::string>{"WARNING Request failed: GET "
                                                  "https://localhost/api/x: " +
                                                  at + ": " + c.cause});
        EXPECT_EQ(readFile(dir_.file("agent.log")).find("wrong-pw"), std::string::npos);
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProxyTunnel, HttpsProxyOfTheEnvironmentIsNotRead) {
    server_.respond("/api/x", 200, "{}");
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
        setenv(name, proxyUrl().c_str(), 1);
    }
    RequestResult got = getRequest("localhost", kToken, "/api/x");
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) unsetenv(name);
    ASSERT_TRUE(got);
    EXPECT_TRUE(proxy_.heads().empty());
    EXPECT_EQ(server_.requestsTo("/api/x").size(), 1u);
}
