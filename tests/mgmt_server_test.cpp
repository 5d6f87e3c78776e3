// Runs the real kestro-mgmt-server on 127.0.0.1:443 inside a private network namespace and
// talks to it over verified TLS, as an agent would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ca_file.h"
#include "connection_cache.h"
#include "managed_files.h"
#include "scenario.h"
#include "server_api.h"
#include "support/harness.h"
#include "support/process_state.h"
#include "support/tcp_counters.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::exitStatusOf;
using testing_support::readFile;
using testing_support::startProcess;
using testing_support::writeFile;

// The token test below sends a prefix, an extension and an upper-case form of this value as
// literals, so a change here has to be repeated there.
const char kToken[] = "s3cret-trial-token";

// A final newline adds no empty element: "a\nb\n" gives two lines and empty text gives none. The
// tests rely on this when they take the size of the result as the number of log records.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// What a finished server left behind. Here status is the value from exitStatusOf, not the raw one
// from waitpid, so tests compare it directly with exit codes such as 0, 1 or 2.
struct Exit {
    int status = -1;
    std::string out;
    std::string err;
};

// Owns one child process and the two files that take its output. A child can be reaped only once,
// so whichever method does it must leave the result in exited_ or set pid_ to -1; the other
// methods look at both before they signal or wait.
class ServerProcess {
  public:
    ServerProcess(const std::vector<std::string>& args, const std::string& outDir)
        : out_(outDir + "/server.out"), err_(outDir + "/server.err") {
        pid_ = startProcess(MGMT_SERVER_BIN, args, "", out_, err_);
    }
    ~ServerProcess() {
        if (pid_ > 0) stop(SIGKILL);
    }

    // True once the server says it listens; false when it ended (or hung) first.
    bool waitListening() {
        // Up to 1000 rounds of 10 ms, so about ten seconds before a silent server counts as hung.
        // Readiness is read from the output file and not probed with a connection, which would add
        // entries to the request and handshake logs whose exact line counts are tested.
        for (int i = 0; i < 1000; ++i) {
            if (readFile(out_).find("listening on") != std::string::npos) return true;
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs and its pid once it has ended.
            // That second case also reaps it, so the raw status is saved for stop(), which could
            // not get it again.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = status;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Ends the child if it has not been reaped yet, then collects its status and output. After
    // waitListening() or wait() has stored a status, no signal is sent, as the pid may by then
    // belong to another process. The call blocks until the child has gone, so the files are read
    // only when nothing more will be written by it.
    Exit stop(int signal = SIGTERM) {
        Exit result;
        int status = exited_;
        if (pid_ > 0 && exited_ < 0) {
            kill(pid_, signal);
            waitpid(pid_, &status, 0);
        }
        // Tells the destructor that nothing is left to kill. The status is not kept for a second
        // call, so callers should hold on to the first result.
        pid_ = -1;
        result.status = exitStatusOf(status);
        result.out = readFile(out_);
        result.err = readFile(err_);
        return result;
    }

    // For runs in which the server ends by itself. It blocks without a time limit, and storing the
    // status first makes the following stop() skip its signal and only gather the output.
    Exit wait() {
        int status = exited_;
        if (exited_ < 0) waitpid(pid_, &status, 0);
        exited_ = status;
        return stop();
    }

    // Can be called while the server runs and returns what it has written so far.
    std::string out() const { return readFile(out_); }

  private:
    pid_t pid_ = -1;
    // Raw status from waitpid, or -1 while the child has not been reaped. Exit code 2, for
    // example, is held as 512 on Linux until exitStatusOf decodes it.
    int exited_ = -1;
    std::string out_;
    std::string err_;
};

// Gives each test a new temporary root with an empty scenario directory inside. Console output and
// optional logs go in the root, beside the scenario directory, so they do not mix with the files
// the server works on. No server runs until a test calls start(), which lets tests place their
// input files first.
class MgmtServer : public testing::Test {
  protected:
    void SetUp() override {
        // Must be a writable array, because mkdtemp replaces the X characters in place with the
        // name it chose.
        char tmpl[] = "/tmp/kestro-mgmt-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/scenario";
        fs::create_directory(dir_);
    }
    void TearDown() override {
        // The server goes first, so that it cannot write into the tree while it is being removed.
        // One that is still running is killed by the ServerProcess destructor.
        server_.reset();
        fs::remove_all(root_);
    }

    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--token", kToken};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir_);
        // The new process is launched before the assignment destroys the old object. Since the
        // port is fixed, a test that restarts the server must call stop() on the running one
        // first.
        server_ = std::make_unique<ServerProcess>(args, root_);
        // The message is evaluated only on failure, so stop() does not end a healthy server. A
        // failed assertion leaves just this helper; the calling test carries on.
        ASSERT_TRUE(server_->waitListening()) << server_->stop().err;
    }

    // A client that verifies the server as the agent does: against the given trust file and
    // for the host name it connects to.
    std::unique_ptr<httplib::SSLClient> client(const std::string& host = "localhost") {
        auto cli = std::make_unique<httplib::SSLClient>(host, 443);
        // The server writes this certificate into the scenario directory when it starts, so a
        // client is of use only after start().
        cli->set_ca_cert_path(file("server.pem").c_str());
        cli->enable_server_certificate_verification(true);
        cli->set_connection_timeout(5);
        return cli;
    }

    httplib::Result get(const std::string& path, const std::string& token = kToken,
                        httplib::Headers headers = {}) {
        auto cli = client();
        // An empty token means that no Token header is sent at all, not a header with an empty
        // value. Each call builds its own client and therefore its own connection.
        if (!token.empty()) headers.emplace("Token", token);
        return cli->Get(path.c_str(), headers);
    }

    httplib::Result post(const std::string& path, const std::string& body,
                         const std::string& type = "application/json",
                         const std::string& token = kToken) {
        auto cli = client();
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Token", token);
        return cli->Post(path.c_str(), headers, body, type.c_str());
    }

    // Uses EXPECT because ASSERT works only in functions returning void. Without a response the
    // caller gets a JSON null; a body that is not JSON makes parse throw, which GoogleTest reports
    // as a failure of the test.
    json getJson(const std::string& path) {
        auto res = get(path);
        EXPECT_TRUE(res) << "no response for " << path;
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << path << ": " << res->body;
        return json::parse(res->body);
    }

    std::vector<std::string> received() const { return lines(readFile(file("received.log"))); }

    std::string root_;
    std::string dir_;
    std::unique_ptr<ServerProcess> server_;
};

// Writes to the same server.out and server.err names as the fixture's server when given root_, so
// the tests call it only while server_ is not running.
Exit runToEnd(const std::vector<std::string>& args, const std::string& outDir) {
    ServerProcess process(args, outDir);
    return process.wait();
}

TEST_F(MgmtServer, WrongCommandLinesExitTwoWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // Some rows also fix the order of the checks. With no arguments the missing directory is
    // reported before the missing token, and a second token option is refused as a duplicate
    // although its file does not exist.
    const std::vector<Case> cases = {
        {{}, "exactly one scenario directory"},
        {{dir_, dir_, "--token", "x"}, "exactly one scenario directory"},
        {{dir_}, "--token or --token-file is required"},
        {{dir_, "--token"}, "--token needs a value"},
        {{dir_, "--token", "a", "--token-file", file("t")}, "only once"},
        {{dir_, "--token-file", file("absent")}, "cannot read the token file"},
        {{dir_, "--token", ""}, "the token is empty"},
        {{dir_, "--token", "two words"}, "blank or control character"},
        {{dir_, "--token", "x", "--cert", file("c.pem")}, "--cert and --key go together"},
        {{dir_, "--token", "x", "--port", "8443"}, "unknown option --port"},
        {{dir_, "--token", "x", "--request-log", ""}, "--request-log needs a file"},
    };
    for (const auto& c : cases) {
        Exit exit = runToEnd(c.args, root_);
        // Status 2 stands for a wrong command line, while a directory or file the server cannot
        // work with gives 1 in the tests below.
        EXPECT_EQ(exit.status, 2) << c.reason;
        EXPECT_NE(exit.err.find(c.reason), std::string::npos) << exit.err;
        // A refused command line must leave the scenario directory untouched, so not even the
        // certificate may have been generated.
        EXPECT_FALSE(fs::exists(file("server.pem"))) << c.reason;
    }
}

TEST_F(MgmtServer, HelpSaysWhatItIsAndNamesEveryEndpoint) {
    Exit exit = runToEnd({"--help"}, root_);
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(exit.out.find("development and trial tool, NOT a production"), std::string::npos);
    for (const char* endpoint :
         {"/api/agent/execution-check", "/api/blocklist/pending-unblocks",
          "/api/blocklist/unblock-confirm", "/api/agent/list-files", "/api/agent/get-updates",
          "/api/blocklist/report", "/api/blocklist/unblock"}) {
        EXPECT_NE(exit.out.find(endpoint), std::string::npos) << endpoint;
    }
}

TEST_F(MgmtServer, RefusesToStartOnAnUnusableDirectory) {
    Exit missing = runToEnd({"--token", "x", root_ + "/absent"}, root_);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("is not a directory"), std::string::npos) << missing.err;

    // In turn: text that is not JSON, JSON that is an array and not an object, and a command that
    // is a number. A null command is accepted, as the managed files test shows.
    for (const char* bad : {"{not json", "[\"a\"]", "{\"/etc/a\": 5}"}) {
        writeFile(file("post-update.json"), bad);
        Exit exit = runToEnd({"--token", "x", dir_}, root_);
        EXPECT_EQ(exit.status, 1) << bad;
        EXPECT_NE(exit.err.find("post-update.json"), std::string::npos) << exit.err;
    }
}

TEST_F(MgmtServer, EveryEndpointWantsTheToken) {
    start();
    const std::vector<std::pair<std::string, bool>> endpoints = {
        {"/api/agent/execution-check", false},    {"/api/blocklist/pending-unblocks", false},
        {"/api/agent/list-files", false},         {"/api/agent/get-updates", true},
        {"/api/blocklist/unblock-confirm", true}, {"/api/blocklist/report", true},
        {"/api/blocklist/unblock", true},
    };
    for (const auto& [path, isPost] : endpoints) {
        // No header, a prefix, a longer string and a different case: a comparison that stops at
        // the shorter length or ignores case would let one of them through.
        for (const std::string token :
             {"", "s3cret", "s3cret-trial-token-and-more", "S3CRET-TRIAL-TOKEN"}) {
            auto res = isPost
                           ? post(path, "ip=192.0.2.1", "application/x-www-form-urlencoded", token)
                           : get(path, token);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 401) << path << " with token '" << token << "'";
            EXPECT_EQ(res->body.find(kToken), std::string::npos);
        }
        // One body carries both the files list for get-updates and the id for unblock-confirm. The
        // form endpoints may answer 400 to it, so the check is only that the token got the request
        // past 401.
        auto res = isPost ? post(path, R"({"files":[],"id":1})") : get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_NE(res->status, 401) << path;
    }
    // Refused reports are not part of the record; the accepted confirmation, report and
    // unblock (answered 200 or 400) are.
    EXPECT_EQ(received().size(), 3u);
    // Stopping first makes the console output complete before it is searched for the token.
    Exit exit = server_->stop();
    EXPECT_EQ(exit.status, 0) << "SIGTERM should stop it cleanly";
    EXPECT_EQ(exit.out.find(kToken), std::string::npos) << "the token reached the console";
    EXPECT_EQ(exit.err.find(kToken), std::string::npos);
}

TEST_F(MgmtServer, GeneratedCertificateServesOnlyTheNamesItWasMadeFor) {
    start();
    struct stat key {};
    ASSERT_EQ(stat(file("server.key").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    std::string firstCert = readFile(file("server.pem"));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto cli = client(host);
        auto res = cli->Get("/api/agent/list-files", {{"Token", kToken}});
        EXPECT_TRUE(res) << host << " should verify against server.pem";
    }
    // Frees port 443 and the output files for the second start().
    server_->stop();

    // A restart keeps the pair; a restart for a name it does not cover refuses to run.
    start();
    EXPECT_EQ(readFile(file("server.pem")), firstCert);
    server_->stop();
    Exit other = runToEnd({"--token", kToken, "--name", "agents.test", dir_}, root_);
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("not valid for agents.test"), std::string::npos) << other.err;

    // Made for another name, the certificate does not pass an agent that calls it localhost.
    fs::remove(file("server.pem"));
    // Both halves of the pair are gone now, so the next start generates a new one for the other
    // name.
    fs::remove(file("server.key"));
    start({"--name", "agents.test"});
    // The client loads the newly written server.pem, so the certificate itself is trusted and only
    // the host name can make this request fail.
    EXPECT_FALSE(get("/api/agent/list-files")) << "host name verification must fail";
    auto byAddress = client("127.0.0.1")->Get("/api/agent/list-files", {{"Token", kToken}});
    EXPECT_TRUE(byAddress) << "the listen address is in the certificate too";
}

TEST_F(MgmtServer, ScheduledCommandsAreHandedOutOnce) {
    const std::string scheduled = R"({"executions": [{"command": "systemctl restart lfd"}]})";
    writeFile(file("executions.json"), scheduled);
    start();

    auto first = get("/api/agent/execution-check");
    ASSERT_TRUE(first);
    // Compared as text, so the file has to be passed on byte for byte and not parsed and written
    // again.
    EXPECT_EQ(first->body, scheduled);
    EXPECT_EQ(getJson("/api/agent/execution-check"), json::parse(R"({"executions": []})"));
    EXPECT_EQ(readFile(file("executions.served.json")), scheduled);
    EXPECT_FALSE(fs::exists(file("executions.json")));

    // A new file queued while the server runs is served, once, too.
    const std::string next = R"({"executions": [{"command": "csf -r"}]})";
    // At this point executions.served.json still exists from the first round, so the second
    // hand-out also covers a served file that is already there.
    writeFile(file("executions.json"), next);
    EXPECT_EQ(get("/api/agent/execution-check")->body, next);
    EXPECT_EQ(getJson("/api/agent/execution-check")["executions"].size(), 0u);
}

TEST_F(MgmtServer, AConfirmationTakesTheUnblockOffThePendingList) {
    // The ids cover a whole number, a fraction and one that is never confirmed. The extra "note"
    // member checks that removing entries keeps the rest of the document.
    writeFile(file("pending-unblocks.json"), R"({"pending_unblocks": [
        {"id": 17, "ip": "192.0.2.10", "action": "unblock"},
        {"id": 7.9, "ip": "192.0.2.11", "action": "unblock"},
        {"id": 18, "ip": "192.0.2.12", "action": "unblock"}], "note": "kept"})");
    start();
    EXPECT_EQ(getJson("/api/blocklist/pending-unblocks")["pending_unblocks"].size(), 3u);

    auto confirm = [&](const std::string& body) {
        auto res = post("/api/blocklist/unblock-confirm", body);
        return res ? res->status : -1;
    };
    EXPECT_EQ(confirm(R"({"id":17,"ip":"192.0.2.10","success":1})"), 200);
    // The agent confirms a fractional id with its fraction dropped.
    EXPECT_EQ(confirm(R"({"id":7,"ip":"192.0.2.11","success":1})"), 200);
    // An id that is not on the list is still answered with 200 and changes nothing.
    EXPECT_EQ(confirm(R"({"id":99,"ip":"192.0.2.99","success":1})"), 200);
    EXPECT_EQ(confirm("not json"), 400);
    // Valid JSON without an id is refused; the matching address alone must not remove entry 18.
    EXPECT_EQ(confirm(R"({"ip":"192.0.2.12"})"), 400);

    json left = getJson("/api/blocklist/pending-unblocks");
    EXPECT_EQ(left, json::parse(R"({"pending_unblocks": [
        {"id": 18, "ip": "192.0.2.12", "action": "unblock"}], "note": "kept"})"));
    auto record = received();
    ASSERT_EQ(record.size(), 5u) << "every confirmation is recorded, the malformed ones too";
    EXPECT_NE(
        record[0].find(
            " /api/blocklist/unblock-confirm {\"id\":17,\"ip\":\"192.0.2.10\",\"success\":1}"),
        std::string::npos)
        << record[0];
    // Index 3 is the fourth confirmation, the one whose body could not be parsed. The record keeps
    // the body as it was sent.
    EXPECT_NE(record[3].find(" /api/blocklist/unblock-confirm not json"), std::string::npos);
    EXPECT_NE(server_->out().find("unblock id 17 confirmed"), std::string::npos);
}

TEST_F(MgmtServer, ManagedFilesComeFromTheTree) {
    // The path below files/ is the target path on the agent's machine: files/etc/app.conf is
    // listed as /etc/app.conf.
    writeFile(file("files/etc/app.conf"), "abc");
    writeFile(file("files/etc/deep/dir/site.conf"), "line 1\nline 2\n");
    // The length is given because the bytes include a NUL, at which a plain C string would end
    // after two bytes. The byte 0xff cannot occur in UTF-8, so the file must be left out of the
    // list.
    writeFile(file("files/etc/logo.bin"), std::string("\xff\xfe\x00\x01", 4));
    writeFile(file("post-update.json"),
              R"({"/etc/app.conf": "systemctl reload app", "/etc/deep/dir/site.conf": null})");
    start();

    json tracked = getJson("/api/agent/list-files");
    // The hash of "abc" is written out, so the expected value does not depend on sha1Hex alone.
    // Pairs that begin with a string become object members in a nlohmann initializer list.
    EXPECT_EQ(tracked, (json{{"tracked_files",
                              {{"/etc/app.conf", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                               {"/etc/deep/dir/site.conf", sha1Hex("line 1\nline 2\n")}}}}));
    EXPECT_NE(server_->out().find("logo.bin is not UTF-8 text"), std::string::npos);

    // Paths that are absent, lead upwards or name the binary file, and the entry that is a number,
    // are skipped without failing the request.
    auto res =
        post("/api/agent/get-updates",
             R"({"files":["/etc/deep/dir/site.conf","/etc/absent","/../scenario/received.log",
                                 "/etc/logo.bin",5,"/etc/app.conf"]})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // Array order counts in this comparison, so the configs must come in the order requested and
    // not in the sorted order of the tree. In the raw literal \n is a JSON escape that parse turns
    // into the same newline that sha1Hex is given.
    EXPECT_EQ(json::parse(res->body), json::parse(R"({"configs":[
        {"target_path":"/etc/deep/dir/site.conf","content":"line 1\nline 2\n",
         "hash":")" + sha1Hex("line 1\nline 2\n") +
                                                  R"(","post_update_command":null},
        {"target_path":"/etc/app.conf","content":"abc",
         "hash":"a9993e364706816aba3e25717850c26c9cd0d89d",
         "post_update_command":"systemctl reload app"}]})"));

    for (const char* bad : {"[]", "{\"files\":\"/etc/app.conf\"}", "{"}) {
        auto rejected = post("/api/agent/get-updates", bad);
        ASSERT_TRUE(rejected);
        EXPECT_EQ(rejected->status, 400) << bad;
    }

    // The tree is read on every request: an edit shows in the next list.
    writeFile(file("files/etc/app.conf"), "abcd");
    EXPECT_EQ(getJson("/api/agent/list-files")["tracked_files"]["/etc/app.conf"], sha1Hex("abcd"));
}

// A link in files/ is offered only when it leads to a file inside the scenario: the server
// must not hand an agent a file of the machine it runs on.
TEST_F(MgmtServer, LinksThatLeadOutsideTheScenarioAreNeitherListedNorServed) {
    writeFile(root_ + "/secret.txt", "not for agents");
    writeFile(file("files/etc/app.conf"), "abc");
    writeFile(file("kept.txt"), "inside");
    fs::create_directories(file("files/etc/links"));
    const struct {
        const char* name;
        std::string target;
        bool offered;
    } links[] = {
        {"up.conf", "../../../../secret.txt", false},
        {"absolute.conf", root_ + "/secret.txt", false},
        {"rooted.conf", "/../../" + root_ + "/secret.txt", false},
        {"sibling.conf", "../app.conf", true},
        {"scenario.conf", "../../../kept.txt", true},
    };
    std::vector<std::string> asked;
    for (const auto& link : links) {
        fs::create_symlink(link.target, file(std::string("files/etc/links/") + link.name));
        asked.push_back(std::string("/etc/links/") + link.name);
    }
    start();

    json tracked = getJson("/api/agent/list-files")["tracked_files"];
    auto res = post("/api/agent/get-updates", json{{"files", asked}}.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json served = json::parse(res->body)["configs"];
    std::vector<std::string> servedPaths;
    for (const auto& entry : served) servedPaths.push_back(entry["target_path"]);
    for (const auto& link : links) {
        std::string target = std::string("/etc/links/") + link.name;
        SCOPED_TRACE(target + " -> " + link.target);
        EXPECT_EQ(tracked.contains(target), link.offered);
        EXPECT_EQ(std::count(servedPaths.begin(), servedPaths.end(), target), link.offered ? 1 : 0);
        EXPECT_EQ(server_->out().find(target + " is not offered") != std::string::npos,
                  !link.offered)
            << server_->out();
    }
    EXPECT_EQ(res->body.find("not for agents"), std::string::npos) << res->body;
}

TEST_F(MgmtServer, TheListIsConditionalOnItsEntityTag) {
    writeFile(file("files/etc/app.conf"), "abc");
    start();
    auto plain = get("/api/agent/list-files");
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200);
    // Written as exact text because the tag is the SHA-1 of these bytes; different spacing would
    // give a different tag.
    const std::string body =
        R"({"tracked_files":{"/etc/app.conf":"a9993e364706816aba3e25717850c26c9cd0d89d"}})";
    EXPECT_EQ(plain->body, body) << "without If-None-Match the answer is the unconditional one";
    const std::string tag = "\"" + sha1Hex(body) + "\"";
    EXPECT_EQ(plain->get_header_value("ETag"), tag);
    EXPECT_EQ(plain->get_header_value("Content-Type"), "application/json");

    struct Case {
        std::string ifNoneMatch;
        int status;
    };
    // The 304 rows are the tag itself, its weak form, a list that contains it and the wildcard.
    // The last row sends no header.
    const std::vector<Case> cases = {
        {tag, 304},
        {"W/" + tag, 304},
        {"\"0000\", " + tag, 304},
        {"*", 304},
        {"\"" + sha1Hex("something else") + "\"", 200},
        {sha1Hex(body), 200},  // unquoted: not the tag
        {"", 200},
    };
    for (const auto& c : cases) {
        httplib::Headers headers;
        if (!c.ifNoneMatch.empty()) headers.emplace("If-None-Match", c.ifNoneMatch);
        auto res = get("/api/agent/list-files", kToken, headers);
        ASSERT_TRUE(res) << c.ifNoneMatch;
        EXPECT_EQ(res->status, c.status) << "If-None-Match: " << c.ifNoneMatch;
        // The tag is expected on the 304 answers too, not only with a full body.
        EXPECT_EQ(res->get_header_value("ETag"), tag) << c.ifNoneMatch;
        EXPECT_EQ(res->body, c.status == 304 ? "" : body) << c.ifNoneMatch;
    }
    // The tag only revalidates with the token.
    auto refused = get("/api/agent/list-files", "wrong", {{"If-None-Match", tag}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // Changed since: the old tag gets the new list and its new tag.
    writeFile(file("files/etc/app.conf"), "abcd");
    auto changed = get("/api/agent/list-files", kToken, {{"If-None-Match", tag}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(json::parse(changed->body)["tracked_files"]["/etc/app.conf"], sha1Hex("abcd"));
    // Hashes the body as received, so the tag is tied to the bytes sent and not to the order in
    // which members were parsed.
    EXPECT_EQ(changed->get_header_value("ETag"), "\"" + sha1Hex(changed->body) + "\"");
    EXPECT_NE(server_->out().find("GET /api/agent/list-files 304"), std::string::npos);
}

TEST_F(MgmtServer, TheRequestLogHasEveryArrivalWithItsTime) {
    // The parent directory does not exist, so the open fails and the server has to exit with the
    // system's reason instead of running without its log.
    Exit unwritable =
        runToEnd({"--token", kToken, "--request-log", root_ + "/no/such/dir", dir_}, root_);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot open the request log " + root_ + "/no/such/dir: No such"),
              std::string::npos)
        << unwritable.err;

    const std::string log = root_ + "/requests.log";
    start({"--request-log", log});
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(get("/api/agent/list-files"));
    // A request with a wrong token is logged as well, which is why three lines are expected.
    ASSERT_TRUE(get("/api/agent/execution-check", "wrong"));
    ASSERT_TRUE(post("/api/agent/get-updates", R"({"files":[]})"));
    auto after = std::chrono::system_clock::now();

    auto record = lines(readFile(log));
    ASSERT_EQ(record.size(), 3u) << readFile(log);
    const std::vector<std::string> expected = {" 127.0.0.1 GET /api/agent/list-files",
                                               " 127.0.0.1 GET /api/agent/execution-check",
                                               " 127.0.0.1 POST /api/agent/get-updates"};
    for (size_t i = 0; i < record.size(); ++i) {
        std::smatch m;
        // The first group is the time in seconds since the epoch with six decimals. The second
        // starts with the space, as the expected strings do.
        ASSERT_TRUE(std::regex_match(record[i], m, std::regex(R"((\d+\.\d{6})( .*))")))
            << record[i];
        EXPECT_EQ(m[2], expected[i]);
        double at = std::stod(m[1]);
        // The millisecond of slack on both sides absorbs digits lost when the time is printed and
        // converted to double.
        EXPECT_GE(at, std::chrono::duration<double>(before.time_since_epoch()).count() - 0.001);
        EXPECT_LE(at, std::chrono::duration<double>(after.time_since_epoch()).count() + 0.001);
    }
}

TEST_F(MgmtServer, TheHandshakeLogTellsFullHandshakesFromResumedOnes) {
    const std::string log = root_ + "/handshakes.log";
    start({"--handshake-log", log});
    testing_support::ScopedLogFile agentLog(root_ + "/agent.log");
    ASSERT_EQ(useCaFile(file("server.pem")), "");
    {
        // Two cycles of three requests each, as the agent sends them with reuse_connections.
        testing_support::ScopedServerLoadSettings reuse(true, false);
        // Six requests but only two handshakes: the connection is kept within a cycle and closed
        // after it. The second cycle has to connect again and is expected to resume the TLS
        // session of the first.
        for (int cycle = 0; cycle < 2; ++cycle) {
            for (int request = 0; request < 3; ++request) {
                RequestResult result = getRequest("localhost", kToken, "/api/agent/list-files");
                ASSERT_TRUE(result);
                EXPECT_EQ(result->status, 200);
            }
            closeKeptConnection();
        }
    }
    useCaFile("");
    auto record = lines(readFile(log));
    ASSERT_EQ(record.size(), 2u) << readFile(log);
    EXPECT_TRUE(std::regex_match(record[0], std::regex(R"(\d+\.\d{6} 127\.0\.0\.1 full)")))
        << record[0];
    EXPECT_TRUE(std::regex_match(record[1], std::regex(R"(\d+\.\d{6} 127\.0\.0\.1 resumed)")))
        << record[1];
}

TEST_F(MgmtServer, ReportsAreRecordedOneLineEach) {
    start();
    const std::string form = "application/x-www-form-urlencoded";
    auto block = post("/api/blocklist/report",
                      "agent=kestro-agent&comment=brute%20force&ip=192.0.2.1&version=1.3.8", form);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->status, 200);
    // Without an ip the report is answered with 400 but still recorded, so it is the second of the
    // three lines.
    auto noIp = post("/api/blocklist/unblock", "agent=kestro-agent&version=1.3.8", form);
    ASSERT_TRUE(noIp);
    EXPECT_EQ(noIp->status, 400);
    // The body holds a real newline and ends in one backslash. Written unescaped, the newline
    // would split the entry in two and the second part could pass for a record of its own.
    auto multiLine = post("/api/blocklist/unblock", "ip=192.0.2.2\nforged line\\", form);
    ASSERT_TRUE(multiLine);
    EXPECT_EQ(multiLine->status, 200);

    auto record = received();
    ASSERT_EQ(record.size(), 3u);
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} 127\.0\.0\.1 )");
    for (const auto& line : record) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_EQ(record[0].substr(34),
              "/api/blocklist/report "
              "agent=kestro-agent&comment=brute%20force&ip=192.0.2.1&version=1.3.8");
    EXPECT_EQ(record[1].substr(34), "/api/blocklist/unblock agent=kestro-agent&version=1.3.8");
    // The newline is recorded as a backslash and an n, and the backslash is doubled, so an escaped
    // newline can be told from those two characters in the original body.
    EXPECT_EQ(record[2].substr(34), "/api/blocklist/unblock ip=192.0.2.2\\nforged line\\\\");
}

// The data segments the second answer on one kept connection came in (the first brings the
// TLS session's tickets too); 0 when either request failed.
unsigned segmentsOfAnAnswer(httplib::SSLClient& cli, const std::string& path) {
    int fd = -1;
    cli.set_socket_options([&fd](socket_t sock) { fd = sock; });
    cli.set_keep_alive(true);
    const httplib::Headers headers{{"Token", kToken}};
    auto first = cli.Get(path.c_str(), headers);
    if (!first || first->status != 200 || fd < 0) return 0;
    unsigned before = testing_support::dataSegmentsIn(fd);
    auto second = cli.Get(path.c_str(), headers);
    if (!second || second->status != 200) return 0;
    return testing_support::dataSegmentsIn(fd) - before;
}

// With Nagle off (TCP_NODELAY) the library's two writes of an answer, its head and its body,
// would leave as two segments; both servers send them together, as a web server does.
TEST_F(MgmtServer, BothServersSendASmallAnswerInOneSegment) {
    {
        testing_support::TestServer server;
        server.respond("/api/agent/execution-check", 200, R"({"executions":[]})");
        httplib::SSLClient cli("localhost", 443);
        cli.set_ca_cert_path(testing_support::certPath("ca.pem").c_str());
        cli.enable_server_certificate_verification(true);
        EXPECT_EQ(segmentsOfAnAnswer(cli, "/api/agent/execution-check"), 1u) << "the test server";
    }
    start();
    EXPECT_EQ(segmentsOfAnAnswer(*client(), "/api/agent/execution-check"), 1u)
        << "kestro-mgmt-server";
}

}  // namespace
