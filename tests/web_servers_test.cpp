// The agent against the web servers most management servers sit behind: Debian's nginx and
// Apache, each started here with a configuration of its own (its own root, pid file, logs and
// the test CA's certificate on 127.0.0.1:443 in the test's network namespace) and stopped by its
// pid file. Static files give real ETags and bodiless 304s; nginx's `return` and a small CGI
// under Apache answer the confirmation POST, the CGI slowly when asked. With reuse_connections
// and conditional_list on: steady cycles do their work once each, a 304 ends at once, and a
// keep-alive time-out shorter than a scheduled command, a reload during one, or a connection
// dropped under a slow POST cost no WARNING or failed stage for the GETs and never a second POST.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fingerprint.h"
#include "support/child_process.h"
#include "support/harness.h"
#include "support/test_server.h"

using namespace testing_support;

namespace {

const char kToken[] = "web-T0ken";
const char kConfirm[] = "/api/blocklist/unblock-confirm";

struct ServerOptions {
    int keepAliveSeconds = 10;  // 0: one request per connection
};

// One nginx or Apache of the test's own, under dir.
class WebServer {
  public:
    WebServer(const std::string& kind, const TempDir& dir, const ServerOptions& options)
        : kind_(kind), dir_(dir) {
        std::string root = dir_.path();
        writeFile(dir_.file("run/.keep"), "");
        writeFile(dir_.file("tmp/.keep"), "");
        std::string conf;
        if (kind_ == "nginx") {
            conf = dir_.file("nginx.conf");
            std::ostringstream text;
            text << "daemon on;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
                 << "pid " << pidFile() << ";\nerror_log " << root << "/error.log warn;\n"
                 << "events { worker_connections 64; }\nhttp {\n"
                 << "  log_format line '$request_method $uri $status $connection';\n"
                 << "  access_log " << accessLog() << " line;\n"
                 << "  default_type application/json;\n"
                 << "  keepalive_timeout " << options.keepAliveSeconds << "s;\n";
            for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
                text << "  " << temp << "_temp_path " << root << "/tmp/" << temp << ";\n";
            }
            // reuseport: the connections earlier tests of this process left in TIME_WAIT on
            // the port were the HTTP library's, which shares it that way only.
            text << "  server {\n    listen 127.0.0.1:443 ssl reuseport;\n    server_name "
                    "localhost;\n"
                 << "    ssl_certificate " << certPath("localhost.pem") << ";\n"
                 << "    ssl_certificate_key " << certPath("localhost.key") << ";\n"
                 << "    root " << root << "/www;\n"
                 << "    location = " << kConfirm << " { return 200 '{\"success\": true}'; }\n"
                 << "  }\n}\n";
            writeFile(conf, text.str());
            start({"/usr/sbin/nginx", "-p", root, "-e", root + "/error.log", "-c", conf});
        } else {
            conf = dir_.file("apache.conf");
            std::ostringstream text;
            // A buckets ratio makes Apache share the port with SO_REUSEPORT, as nginx's
            // reuseport above.
            text << "ServerRoot " << root << "\nServerName localhost\nListen 127.0.0.1:443\n"
                 << "ListenCoresBucketsRatio 1024\n"
                 << "PidFile " << pidFile() << "\nErrorLog " << root << "/error.log\n"
                 << "LogLevel warn\nDefaultRuntimeDir " << root << "/run\n";
            // unixd and log_config are built in.
            for (const char* module :
                 {"mpm_prefork", "authz_core", "ssl", "mime", "cgi", "alias"}) {
                text << "LoadModule " << module << "_module /usr/lib/apache2/modules/mod_" << module
                     << ".so\n";
            }
            text << "User www-data\nGroup www-data\nStartServers 2\n"
                 << "KeepAlive " << (options.keepAliveSeconds > 0 ? "On" : "Off") << "\n"
                 << "KeepAliveTimeout " << std::max(options.keepAliveSeconds, 1) << "\n"
                 << "TypesConfig /dev/null\n"
                 // %k: the requests served on the connection before this one.
                 << "LogFormat \"%m %U %s %k\" line\nCustomLog " << accessLog() << " line\n"
                 << "SSLEngine on\nSSLSessionCache none\n"
                 << "SSLCertificateFile " << certPath("localhost.pem") << "\n"
                 << "SSLCertificateKeyFile " << certPath("localhost.key") << "\n"
                 << "DocumentRoot " << root << "/www\n"
                 << "<Directory " << root << "/www>\n  Require all granted\n"
                 << "  ForceType application/json\n</Directory>\n"
                 << "ScriptAlias " << kConfirm << " " << root << "/cgi/confirm.cgi\n"
                 << "<Directory " << root << "/cgi>\n  Require all granted\n</Directory>\n";
            writeFile(conf, text.str());
            // The confirmation, recorded before it is answered; slowly while "slow" exists,
            // and then the worker that holds the connection (the CGI's parent) is named.
            writeFile(dir_.file("cgi/confirm.cgi"),
                      "#!/bin/sh\nhead -c \"$CONTENT_LENGTH\" >> " + root +
                          "/posts/confirm.log\necho >> " + root + "/posts/confirm.log\n[ -f " +
                          root + "/posts/slow ] && echo $PPID > " + root +
                          "/posts/worker.pid && sleep 3\n" +
                          "printf 'Content-Type: application/json\\r\\n\\r\\n{\"success\": "
                          "true}'\n");
            chmod(dir_.file("cgi/confirm.cgi").c_str(), 0755);
            writeFile(dir_.file("posts/confirm.log"), "");
            chmod(dir_.file("posts").c_str(), 0777);
            chmod(dir_.file("posts/confirm.log").c_str(), 0666);
            start({"/usr/sbin/apache2", "-d", root, "-f", conf, "-k", "start"});
        }
    }

    ~WebServer() { stop(); }

    static bool installed(const std::string& kind) {
        return access(kind == "nginx" ? "/usr/sbin/nginx" : "/usr/sbin/apache2", X_OK) == 0;
    }

    // nginx -s reload, or Apache's graceful restart, through the pid file.
    void reload() { signalMaster(kind_ == "nginx" ? SIGHUP : SIGUSR1); }

    // The access log's lines: "<method> <path> <status> <connection>" (nginx: its number;
    // Apache: the requests the connection served before).
    std::vector<std::string> accessLines() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(accessLog()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    size_t count(const std::string& method, const std::string& path) const {
        size_t n = 0;
        for (const auto& line : accessLines()) n += line.rfind(method + " " + path + " ", 0) == 0;
        return n;
    }
    // The connections the requests came on.
    size_t connections() const {
        std::vector<std::string> seen;
        size_t fresh = 0;
        for (const auto& line : accessLines()) {
            std::string last = line.substr(line.rfind(' ') + 1);
            if (kind_ == "nginx") {
                if (std::find(seen.begin(), seen.end(), last) == seen.end()) seen.push_back(last);
            } else {
                fresh += last == "0";
            }
        }
        return kind_ == "nginx" ? seen.size() : fresh;
    }
    std::string errorLog() const { return readFile(dir_.file("error.log")); }

  private:
    std::string pidFile() const { return dir_.file("run/server.pid"); }
    std::string accessLog() const { return dir_.file("access.log"); }

    pid_t masterPid() const {
        std::string text = readFile(pidFile());
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    void signalMaster(int signal) {
        pid_t pid = masterPid();
        ASSERT_GT(pid, 0);
        kill(pid, signal);
    }

    void start(const std::vector<std::string>& command) {
        // Both go to the background themselves once they listen, leaving their pid file.
        pid_t child =
            startProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end()),
                         dir_.path(), dir_.file("start.out"), dir_.file("start.err"));
        ASSERT_EQ(waitOrKill(child, 20000), 0) << readFile(dir_.file("start.err")) << errorLog();
        ASSERT_TRUE(waitUntil([this] { return masterPid() > 0; }, 10000)) << errorLog();
        started_ = true;
    }

    void stop() {
        pid_t pid = masterPid();
        if (!started_ || pid <= 0) return;
        kill(pid, SIGTERM);
        waitUntil([pid] { return kill(pid, 0) != 0; }, 15000);
        started_ = false;
    }

    std::string kind_;
    const TempDir& dir_;
    bool started_ = false;
};

class RealWebServer : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (!WebServer::installed(GetParam())) {
            GTEST_SKIP() << GetParam()
                         << " is not installed (sh scripts/setup.sh --tests installs it)";
        }
        // The Apache children run as www-data and read the files below.
        chmod(dir_.path().c_str(), 0755);
        writeFile(dir_.file("managed/app.conf"), "listen=8080\n");
        writeFile(dir_.file("www/api/agent/list-files"),
                  "{\"tracked_files\": {\"" + dir_.file("managed/app.conf") + "\": \"" +
                      sha1Hex("listen=8080\n") + "\"}}");
        writeFile(dir_.file("www/api/blocklist/pending-unblocks"),
                  R"({"pending_unblocks": [{"id": 17, "ip": "192.0.2.10", "action": "unblock"}]})");
        executions("");
        // A scheduled command that outlasts a 1 s keep-alive time-out.
        tools_.add("systemctl", "touch " + dir_.file("command-started") + "\nsleep 1.5\n");
        agentLog_ = writeAgentConfig(dir_, kToken,
                                     {{"check_interval", "0"},
                                      {"reuse_connections", "yes"},
                                      {"conditional_list", "yes"},
                                      {"managed_paths", dir_.file("managed")}});
        tools_.installOnPath();
    }

    void executions(const std::string& command) {
        writeFile(dir_.file("www/api/agent/execution-check"),
                  command.empty() ? R"({"executions": []})"
                                  : "{\"executions\": [{\"command\": \"" + command + "\"}]}");
    }

    // The agent log's WARNING and ERROR lines, of the first cycles only when given.
    std::vector<std::string> problems(int cycles = 0) const {
        std::vector<std::string> found;
        int started = 0;
        for (const auto& line : logEntries(agentLog_)) {
            if (line == "INFO Running scheduled API check..." && cycles && ++started > cycles)
                break;
            if (line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    // The server of the test's parameter; the test stops at once (a fatal failure) when it
    // cannot start.
    std::unique_ptr<WebServer> serve(const ServerOptions& options) {
        return std::make_unique<WebServer>(GetParam(), dir_, options);
    }

    TempDir dir_;
    FakeTools tools_{Firewall::Csf};
    std::string agentLog_;
};

// Steady cycles: each its four requests once, on one connection, the list answered by a
// bodiless 304 from the second cycle on, which ends at once (not at the keep-alive time-out).
TEST_P(RealWebServer, SteadyCyclesDoTheirWorkOnceAndA304EndsAtOnce) {
    auto server = serve({10});
    ASSERT_FALSE(HasFatalFailure());
    auto start = std::chrono::steady_clock::now();
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(agentLog_, "Running scheduled API check...", 4, 8000))
        << readFile(agentLog_);
    agent.stop();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(8));
    // The stop may cut the fourth cycle short.
    EXPECT_EQ(problems(3), std::vector<std::string>{}) << readFile(agentLog_);
    size_t cycles = server->count("GET", "/api/agent/execution-check");
    EXPECT_GE(cycles, 3u);
    EXPECT_GE(server->count("GET", "/api/agent/list-files"), cycles - 1);
    size_t notModified = 0;
    for (const auto& line : server->accessLines()) {
        notModified += line.rfind("GET /api/agent/list-files 304 ", 0) == 0;
    }
    EXPECT_GE(notModified, 2u);
    EXPECT_LE(server->count("POST", kConfirm), cycles);
    EXPECT_GE(server->count("POST", kConfirm), cycles - 1);
    EXPECT_LE(server->connections(), cycles);
}

// The server closes the kept connection while the agent runs a scheduled command: its
// keep-alive time-out, shorter than the command, or a reload during it.
TEST_P(RealWebServer, AServerThatClosedTheConnectionDuringACommandCostsNothing) {
    for (bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "reload during the command" : "keep-alive time-out of 1 s");
        TempDir run;
        std::unique_ptr<WebServer> server =
            std::make_unique<WebServer>(GetParam(), dir_, ServerOptions{reload ? 10 : 1});
        executions("systemctl restart app");
        unlink(dir_.file("command-started").c_str());
        unlink(agentLog_.c_str());
        AgentProcess agent({"--once"}, dir_.path());
        if (reload) {
            ASSERT_TRUE(waitUntil(
                [&] { return access(dir_.file("command-started").c_str(), F_OK) == 0; }, 10000));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            server->reload();
        }
        ASSERT_TRUE(waitUntil([&] { return !agent.alive(); }, 20000));
        ProcessResult result = agent.stop();
        EXPECT_EQ(result.exitStatus, 0) << readFile(agentLog_);
        EXPECT_EQ(problems(), std::vector<std::string>{}) << readFile(agentLog_);
        EXPECT_EQ(server->count("POST", kConfirm), 1u) << server->errorLog();
        server.reset();
        unlink(dir_.file("access.log").c_str());
    }
}

// One request per connection (keep-alive off at the server) is clean too.
TEST_P(RealWebServer, OneRequestPerConnectionIsClean) {
    auto server = serve({0});
    ASSERT_FALSE(HasFatalFailure());
    ProcessResult result = runAgentBinary({"--once"}, dir_.path());
    EXPECT_EQ(result.exitStatus, 0) << readFile(agentLog_);
    EXPECT_EQ(problems(), std::vector<std::string>{}) << server->errorLog();
    EXPECT_EQ(server->count("POST", kConfirm), 1u);
    EXPECT_EQ(server->connections(), server->accessLines().size());
}

INSTANTIATE_TEST_SUITE_P(WebServers, RealWebServer, testing::Values("nginx", "apache"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

// The Apache worker that holds the connection dies (a crash, an out-of-memory kill) while its
// CGI, which has already recorded the confirmation, is still answering: the POST fails as a
// request without response does, and is never sent again; the GETs of the cycle, served by the
// other workers, are untouched. (A whole restart would also take the workers that the next GET
// may reach while they go, so what that GET meets would be chance.)
TEST(RealApache, AConnectionDroppedDuringASlowPostNeverSendsItTwice) {
    if (!WebServer::installed("apache")) GTEST_SKIP() << "apache2 is not installed";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    writeFile(dir.file("www/api/agent/execution-check"), R"({"executions": []})");
    writeFile(dir.file("www/api/blocklist/pending-unblocks"),
              R"({"pending_unblocks": [{"id": 17, "ip": "192.0.2.10", "action": "unblock"}]})");
    writeFile(dir.file("www/api/agent/list-files"), R"({"tracked_files": {}})");
    std::string agentLog =
        writeAgentConfig(dir, kToken, {{"reuse_connections", "yes"}, {"conditional_list", "yes"}});
    FakeTools tools(Firewall::Csf);
    tools.installOnPath();
    WebServer server("apache", dir, {10});
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    writeFile(dir.file("posts/slow"), "");
    AgentProcess agent({"--once"}, dir.path());
    ASSERT_TRUE(waitUntil([&] { return !readFile(dir.file("posts/worker.pid")).empty(); }, 15000));
    EXPECT_FALSE(readFile(dir.file("posts/confirm.log")).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pid_t worker = static_cast<pid_t>(std::stol(readFile(dir.file("posts/worker.pid"))));
    ASSERT_GT(worker, 1);
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !agent.alive(); }, 30000));
    ProcessResult result = agent.stop();
    // Time for a POST sent again to arrive, had it been.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(readFile(dir.file("posts/confirm.log")),
              "{\"id\":17,\"ip\":\"192.0.2.10\",\"success\":1}\n");
    EXPECT_EQ(result.exitStatus, 1);
    std::vector<std::string> problems;
    for (const auto& line : logEntries(agentLog)) {
        if (line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0) problems.push_back(line);
    }
    ASSERT_EQ(problems.size(), 2u) << readFile(agentLog) << server.errorLog();
    EXPECT_EQ(
        problems[0].rfind(
            "WARNING Request failed: POST https://localhost" + std::string(kConfirm) + ": ", 0),
        0u)
        << problems[0];
    EXPECT_EQ(problems[1],
              "ERROR Failed to confirm unblock execution for 192.0.2.10. No response from API.");
}

}  // namespace
