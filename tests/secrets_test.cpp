// Secrets: the token never reaches the log, standard output, standard error or a plain-HTTP
// listener, with the debug flag set (which echoes every line and lists every report's headers),
// in service mode and in report mode; and the content of managed files, which may hold
// passwords, never reaches the log, not even when the server's answer is broken.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log.h"
#include "managed_files.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

const char kToken[] = "Secrets-t0ken-9a8b7c6d";
const char kManagedSecret[] = "db_password=Hunter2-zq81";
const int kPlainPort = 8080;

class SecretsTest : public testing::Test {
  protected:
    void SetUp() override {
        writeAgentConfig(dir_, kToken, {{"check_interval", "0"}});
        tools_.installOnPath();
    }

    std::string logPath() const { return dir_.file("agent.log"); }

    void expectNoToken(const ProcessResult& result) {
        EXPECT_EQ(readFile(logPath()).find(kToken), std::string::npos) << "token in the log";
        EXPECT_EQ(result.out.find(kToken), std::string::npos) << "token on standard output";
        EXPECT_EQ(result.err.find(kToken), std::string::npos) << "token on standard error";
        EXPECT_TRUE(plain_.requests().empty()) << "a request reached the plain-HTTP listener";
    }

    static CannedResponse answer(int status, const std::string& body) {
        CannedResponse response;
        response.status = status;
        response.body = body;
        return response;
    }

    static CannedResponse redirectTo(const std::string& location, int status = 302) {
        CannedResponse redirect;
        redirect.status = status;
        redirect.headers = {{"Location", location}};
        return redirect;
    }

    TempDir dir_;
    FakeTools tools_{Firewall::Csf};
    TestServer server_;
    TestServer plain_{"", kPlainPort};
};

}  // namespace

TEST_F(SecretsTest, ServiceModeWithDebugKeepsTheTokenAndManagedContentToItself) {
    const std::string managed = dir_.file("app.conf");
    const std::string content = std::string(kManagedSecret) + "\n";
    const std::string plain = "http://localhost:" + std::to_string(kPlainPort);
    server_.respond("/api/agent/execution-check", redirectTo("/api/agent/execution-check/moved"));
    server_.respond("/api/agent/execution-check/moved", 200,
                    "{\"executions\":[{\"command\":\"csf -v\"}]}");
    server_.respond(
        "/api/blocklist/pending-unblocks", 200,
        "{\"pending_unblocks\":[{\"id\":3,\"ip\":\"192.0.2.7\",\"action\":\"unblock\"}]}");
    server_.respond("/api/blocklist/unblock-confirm",
                    redirectTo(plain + "/api/blocklist/unblock-confirm", 307));
    server_.respond("/api/agent/list-files", 200,
                    nlohmann::json({{"tracked_files", {{managed, std::string(40, '0')}}}}).dump());
    nlohmann::json entry = {{"target_path", managed},
                            {"content", content},
                            {"hash", sha1Hex(content)},
                            {"post_update_command", "csf -r"}};
    server_.respond("/api/agent/get-updates", 200, nlohmann::json({{"configs", {entry}}}).dump());

    AgentProcess agent({"-d"}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 3, 30000));
    ProcessResult result = agent.stop(SIGKILL);

    // The cycle did reach every place where the token or the content could have shown.
    EXPECT_GE(countMessage(logPath(), "Executing scheduled command: csf -v"), 1);
    EXPECT_GE(
        countMessage(logPath(),
                     "Failed to confirm unblock execution for 192.0.2.7. No response from API."),
        1);
    EXPECT_GE(countMessage(logPath(), "Updated " + managed), 1);
    EXPECT_EQ(readFile(managed), content);
    EXPECT_NE(result.out.find("Received config updates"), std::string::npos) << "no debug echo";
    for (const auto& request : server_.requests())
        EXPECT_EQ(request.headerValues("Token"), std::vector<std::string>{kToken});

    expectNoToken(result);
    EXPECT_EQ(readFile(logPath()).find(kManagedSecret), std::string::npos)
        << "managed content in the log";
    EXPECT_EQ(result.out.find(kManagedSecret), std::string::npos)
        << "managed content on standard output";
}

TEST_F(SecretsTest, ReportModeWithDebugMasksTheToken) {
    const std::string plain = "http://localhost:" + std::to_string(kPlainPort);
    static const struct {
        std::vector<std::string> args;
        std::string path;
        CannedResponse answer;
        std::string outcome;
    } cases[] = {
        {{"block", "192.0.2.1", "brute force", "-d"},
         "/api/blocklist/report",
         answer(200, "{}"),
         "\u2705 Blocked IP: 192.0.2.1 successfully reported."},
        {{"unblock", "192.0.2.1", "-d"},
         "/api/blocklist/unblock",
         answer(500, "{}"),
         "\u274C API request failed while reporting unblocked IP: 192.0.2.1"},
        {{"block", "192.0.2.1", "x", "-d"},
         "/api/blocklist/report",
         redirectTo(plain + "/api/blocklist/report", 307),
         "\u274C API request failed while reporting blocked IP: 192.0.2.1"},
    };
    for (const auto& c : cases) {
        writeFile(logPath(), "");
        server_.respond(c.path, c.answer);
        ProcessResult result = runAgentBinary(c.args, dir_.path());
        EXPECT_EQ(countMessage(logPath(), c.outcome), 1) << c.outcome;
        EXPECT_GE(countMessage(logPath(), "  Header: Token: ********"), 1)
            << "no masked header line";
        expectNoToken(result);
    }
}

// Managed content stays out of the log when the update response is broken too: the JSON
// error line quotes the library's description, which repeats the text it was reading, and the
// start of the body.
TEST(ManagedContentInParseErrors, StaysOutOfTheLog) {
    TempDir dir;
    ScopedLogFile scopedLog(dir.file("agent.log"));
    const std::string start = std::string("{\"configs\":[{\"content\":\"") + kManagedSecret;
    for (const std::string& body : {
             start + "\t\",\"target_path\":\"/etc/x\",\"hash\":\"\"}]}",  // a raw tab: invalid JSON
             start,                        // cut off inside the string
             start + "\",\"hash\":1,}]}",  // a stray comma
         }) {
        writeFile(logFilePath, "");
        EXPECT_TRUE(parseConfigUpdates(body, true).is_null());
        std::string log = readFile(logFilePath);
        EXPECT_NE(log.find("JSON parsing error: "), std::string::npos);
        EXPECT_EQ(log.find(kManagedSecret), std::string::npos) << log;
    }
}
