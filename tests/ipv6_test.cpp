// An IPv6 address as api_url: bare or in brackets, passed by --check-config, reached with a
// bracketed Host header and checked against the certificate's IP addresses.
#include <gtest/gtest.h>

#include "server_api.h"
#include "support/harness.h"
#include "support/test_server.h"

using namespace testing_support;

// One server handles both spellings in turn, but each gets its own directory, so the first round's
// log and status file cannot affect the second.
TEST(Ipv6Server, TheAgentReachesItBareOrInBrackets) {
    TestServer server("localhost", 443, "::1");
    server.respondNothingToDo();
    for (const char* address : {"::1", "[::1]"}) {
        TempDir dir;
        writeConfig(dir.file("kestro-agent.conf"), {{"api_url", address},
                                                    {"auth_token", "v6-token"},
                                                    {"log_file", dir.file("agent.log")},
                                                    {"status_file", dir.file("status.json")}});
        ProcessResult check = runAgentBinary({"--check-config", "--quiet"}, dir.path());
        EXPECT_EQ(check.exitStatus, 0) << address << check.err;
        EXPECT_EQ(check.err, "") << address;

        // The server outlives each round, so earlier requests are dropped and the count below
        // belongs to this --once run alone.
        server.clearRequests();
        EXPECT_EQ(runAgentBinary({"--once"}, dir.path()).exitStatus, 0) << address;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u) << address;
        for (const auto& request : requests) {
            // Both spellings must give the same bracketed header. Comparing with a one-element
            // vector also fails when the header is missing or sent twice.
            EXPECT_EQ(request.headerValues("Host"), std::vector<std::string>{"[::1]"}) << address;
            EXPECT_EQ(request.headerValues("Token"), std::vector<std::string>{"v6-token"})
                << address;
        }
    }
}

TEST(Ipv6Server, APortOrABrokenAddressIsStillRefused) {
    // In order: a port after the bracket, no closing bracket, no opening bracket, and a colon too
    // many.
    for (const char* address : {"[::1]:8443", "[::1", "::1]", ":::1"}) {
        TempDir dir;
        writeConfig(dir.file("kestro-agent.conf"),
                    {{"api_url", address}, {"auth_token", "v6-token"}});
        ProcessResult check = runAgentBinary({"--check-config", "--quiet"}, dir.path());
        EXPECT_EQ(check.exitStatus, 1) << address;
        EXPECT_NE(check.err.find("must be a host name only"), std::string::npos)
            << address << check.err;
    }
}

TEST(Ipv6Server, TheCertificateMustNameTheAddress) {
    TempDir dir;
    // getRequest runs in this process, and its failure is read back from this log below.
    ScopedLogFile log(dir.file("agent.log"));
    {
        // The inner block ends this server before the next one takes the same address and port.
        TestServer server("localhost", 443, "::1");  // IP:::1 among its names
        server.respond("/x", 200, "");
        EXPECT_TRUE(getRequest("[::1]", "t", "/x"));
    }
    TestServer other("other", 443, "::1");  // other.example only
    other.respond("/x", 200, "");
    EXPECT_FALSE(getRequest("[::1]", "t", "/x"));
    EXPECT_NE(readFile(dir.file("agent.log")).find("Request failed: GET https://[::1]/x: "),
              std::string::npos);
    // The connection is refused before any HTTP is sent, so the token does not reach the wrongly
    // named server.
    EXPECT_TRUE(other.requests().empty());
}
