// The guard against a hostile server: the known bypasses, each run for real through the runner
// (and as a post-update command), must run nothing; the honest commands must still run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_runner.h"
#include "log.h"
#include "managed_files.h"
#include "remote_actions.h"
#include "support/harness.h"
#include "support/process_state.h"

using testing_support::countMessage;
using testing_support::logEntries;
using testing_support::makeFakeTool;
using testing_support::processEnded;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runAgentBinary;
using testing_support::ScopedLogFile;
using testing_support::ScopedPath;
using testing_support::ScopedWorkingDirectory;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::waitUntil;
using testing_support::writeAgentConfig;
using testing_support::writeFile;

namespace {

// The text as the hexadecimal digits that perl's pack "H*" turns back into it.
std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// The bypasses, each of which would create the proof file when the shell ran it.
std::vector<std::string> attacks(const std::string& proof) {
    return {
        // A shell assignment word starts with an allowed prefix; the real program follows.
        "csf=1 /bin/sh -c 'touch " + proof + "'",
        "systemctl=x touch " + proof,
        "service=x touch " + proof,
        "csfpwn=1 touch " + proof,
        "   csf=1 touch " + proof,
        "\t csf=1 touch " + proof,
        "\n\ncsf=1 touch " + proof,
        " \n systemctl=x touch " + proof,
        // Every forbidden character, smuggled through as hexadecimal digits.
        "csf=1 perl -e 'system pack q{H*}, q{" + hexOf("true; touch " + proof + " && true") + "}'",
        // The program path leaves /scripts/.
        "/scripts/../bin/sh -c 'touch " + proof + "'",
        "/scripts/../usr/bin/touch " + proof,
        "/scripts/.?/bin/touch " + proof,
        "/scripts/./../bin/touch " + proof,
        // A relative program path climbs out of a directory whose name starts with a prefix.
        "csf/../../../../../../../../bin/sh -c 'touch " + proof + "'",
        // Debian's service runs /etc/init.d/<name> with the next word as its argument.
        "service ../../usr/bin/touch " + proof,
        "service\t../../usr/bin/touch " + proof,
    };
}

// True when the log entry is the guard's refusal of the command, its line breaks and tabs
// written raw or escaped.
bool isBlockedEntry(const std::string& entry, const std::string& command) {
    const std::string line = "ERROR Blocked unsafe command: ";
    std::string escaped;
    for (char c : command) {
        escaped += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : std::string(1, c);
    }
    return entry == line + command || entry == line + escaped;
}

// Creates the directory unless it exists; removes it again only when it made it.
class ScopedDirectory {
  public:
    explicit ScopedDirectory(const std::string& path)
        : path_(path), made_(mkdir(path.c_str(), 0755) == 0) {}
    ~ScopedDirectory() {
        if (made_) rmdir(path_.c_str());
    }
    ScopedDirectory(const ScopedDirectory&) = delete;
    ScopedDirectory& operator=(const ScopedDirectory&) = delete;

  private:
    std::string path_;
    bool made_;
};

// A log in a temporary directory that is also the working directory (holding a "csf"
// directory, as /etc does on a CSF host), fake programs first on PATH, /usr/sbin after them
// for Debian's service; all restored afterwards.
class Containment : public testing::Test {
  protected:
    void SetUp() override {
        mkdir(dir_.file("bin").c_str(), 0755);
        mkdir(dir_.file("csf").c_str(), 0755);
        ASSERT_TRUE(cwd_.changed());
    }

    // A program on PATH that records "<name> <arguments>" in calls(), runs the extra shell
    // lines and exits 0.
    void fakeProgram(const std::string& name, const std::string& extra = "") {
        makeFakeTool(dir_.file("bin"), name,
                     "echo \"$(basename \"$0\") $*\" >> '" + dir_.file("calls") + "'\n" + extra +
                         "exit 0\n");
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::string text = readFile(dir_.file("calls"));
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(at, end - at));
        }
        return lines;
    }

    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
    ScopedPath path_{dir_.file("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    ScopedWorkingDirectory cwd_{dir_.path()};
    // /scripts exists on the hosts this agent serves; without it the shell could not resolve
    // "/scripts/.." and the attacks would fail for the wrong reason.
    ScopedDirectory scripts_{"/scripts"};
};

}  // namespace

TEST_F(Containment, BypassesRunNothing) {
    std::vector<std::string> list = attacks(dir_.file("proof-file"));
    for (const std::string& attack : list) {
        std::remove(logFilePath.c_str());
        EXPECT_FALSE(isCommandAllowed(attack)) << testing::PrintToString(attack);
        EXPECT_FALSE(runCommand(attack, false)) << testing::PrintToString(attack);
        std::vector<std::string> entries = logEntries(logFilePath);
        EXPECT_TRUE(entries.size() == 1 && isBlockedEntry(entries[0], attack))
            << testing::PrintToString(attack) << " logged " << testing::PrintToString(entries);
        struct stat info {};
        EXPECT_NE(stat(dir_.file("proof-file").c_str(), &info), 0)
            << "ran: " << testing::PrintToString(attack);
        std::remove(dir_.file("proof-file").c_str());
    }
}

TEST_F(Containment, BypassesAsPostUpdateCommandsRunNothing) {
    nlohmann::json configs = nlohmann::json::array();
    std::vector<std::string> list;
    for (size_t i = 0; i < attacks("").size(); ++i) {
        std::string proof = dir_.file("proof-" + std::to_string(i));
        list.push_back(attacks(proof)[i]);
        configs.push_back({{"target_path", dir_.file("managed-" + std::to_string(i))},
                           {"content", "new\n"},
                           {"hash", "0"},
                           {"post_update_command", list.back()}});
    }
    applyConfigUpdates({{"configs", configs}}, false, runCommand);

    std::vector<std::string> entries = logEntries(logFilePath);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(readFile(dir_.file("managed-" + std::to_string(i))), "new\n");
        int blocked = 0;
        for (const std::string& entry : entries) {
            blocked += isBlockedEntry(entry, list[i]);
        }
        EXPECT_EQ(blocked, 1) << testing::PrintToString(list[i]);
        struct stat info {};
        EXPECT_NE(stat(dir_.file("proof-" + std::to_string(i)).c_str(), &info), 0)
            << "ran: " << testing::PrintToString(list[i]);
    }
}

TEST_F(Containment, HonestCommandsStillRun) {
    static const struct {
        std::string command;
        std::string call;  // what the fake program recorded; "" when only the guard is asked
    } cases[] = {
        // The ones the agent builds for an unblock.
        {"csf -tr 192.0.2.10", "csf -tr 192.0.2.10"},
        {"csf -dr 2001:db8::1", "csf -dr 2001:db8::1"},
        {"csf -ta 10.0.0.0/8", "csf -ta 10.0.0.0/8"},
        {"imunify360-agent ip-list local delete --purpose drop 192.0.2.10",
         "imunify360-agent ip-list local delete --purpose drop 192.0.2.10"},
        {"imunify360-agent ip-list local delete --purpose captcha 192.0.2.10",
         "imunify360-agent ip-list local delete --purpose captcha 192.0.2.10"},
        {"imunify360-agent ip-list local add --purpose white --comment \"Auto-unblocked\" "
         "192.0.2.10",
         "imunify360-agent ip-list local add --purpose white --comment Auto-unblocked 192.0.2.10"},
        // What a server schedules or runs after an update.
        {"systemctl reload nginx", "systemctl reload nginx"},
        {"systemctl restart php-fpm@8.1.service", "systemctl restart php-fpm@8.1.service"},
        {"service httpd restart", "service httpd restart"},
        {"service php8.1-fpm reload", "service php8.1-fpm reload"},
        {"service openvpn@client:1 restart", "service openvpn@client:1 restart"},
        {"service --status-all", "service --status-all"},
        {"service", "service "},
        {"service\tnginx\treload", "service nginx reload"},
        {"csf -g 1.2.3.4", "csf -g 1.2.3.4"},
        {"imunify360-agent ip-list local list --purpose drop 1.2.3.4",
         "imunify360-agent ip-list local list --purpose drop 1.2.3.4"},
        {"  \n csf -r", "csf -r"},
        {"csf 'a b' \"c\" # note", "csf a b c"},
        // Programs on PATH whose names start with a prefix.
        {"csfpost.sh", "csfpost.sh "},
        {"services", "services "},
        {"systemctl2 x", "systemctl2 x"},
        {"imunify-agent version", "imunify-agent version"},
        // Under /scripts/: the guard alone, nothing is installed there.
        {"/scripts/restart_apache.sh --force", ""},
        {"/scripts/a/b.sh", ""},
        {"/scripts/restartsrv_httpd", ""},
        {"/scripts/...", ""},
    };
    for (const char* name : {"csf", "imunify360-agent", "imunify-agent", "systemctl", "service",
                             "csfpost.sh", "services", "systemctl2"}) {
        fakeProgram(name);
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_TRUE(isCommandAllowed(c.command)) << testing::PrintToString(c.command);
        if (c.call.empty()) continue;
        EXPECT_TRUE(runCommand(c.command, false)) << testing::PrintToString(c.command);
        expected.push_back(c.call);
    }
    EXPECT_EQ(calls(), expected);
}

namespace {

const char kIp[] = "192.0.2.10";
const char kConfirmPath[] = "/api/blocklist/unblock-confirm";
const char kListDrop[] = "imunify360-agent ip-list local list --purpose drop --by-ip 192.0.2.10";
const char kListCaptcha[] =
    "imunify360-agent ip-list local list --purpose captcha --by-ip 192.0.2.10";
const char kAddWhite[] =
    "imunify360-agent ip-list local add --purpose white --comment \"Auto-unblocked\" 192.0.2.10";

}  // namespace

TEST_F(Containment, HungImunifyProbeEndsAtTheTimeLimit) {
    fakeProgram("csf");
    // Every lookup hangs; the rest of the program answers at once.
    fakeProgram("imunify360-agent", "case \"$*\" in *' list '*) echo $$ >> '" + dir_.file("pids") +
                                        "'; exec sleep 30;; esac\n");
    TestServer server;
    server.respond(kConfirmPath, 200, "{}");
    auto start = std::chrono::steady_clock::now();
    processUnblockRequest("localhost", "tok", 7, kIp, false, {{}, 1});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Each of the two lookups runs to the limit, and at most the 5 s grace beyond it (without
    // the limit, 30 s each).
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 15.0);
    const std::string quoted = " --by-ip '192.0.2.10' | grep '192.0.2.10'";
    EXPECT_EQ(countMessage(logFilePath,
                           "Command timed out after 1s: imunify360-agent ip-list local list "
                           "--purpose drop" +
                               quoted),
              1);
    EXPECT_EQ(countMessage(logFilePath,
                           "Command timed out after 1s: imunify360-agent ip-list local list "
                           "--purpose captcha" +
                               quoted),
              1);
    // A lookup that timed out counts as "not listed": nothing is deleted, the IP is still
    // white-listed and the request confirmed.
    EXPECT_EQ(calls(), (std::vector<std::string>{"csf -tr 192.0.2.10", "csf -dr 192.0.2.10",
                                                 "csf -ta 192.0.2.10", kListDrop, kListCaptcha,
                                                 "imunify360-agent ip-list local add --purpose "
                                                 "white --comment Auto-unblocked 192.0.2.10"}));
    EXPECT_EQ(countMessage(logFilePath, "Removed IP 192.0.2.10 from Imunify360 Blacklist"), 0);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{\"id\":7,\"ip\":\"192.0.2.10\",\"success\":1}");
    // The stopped lookups are gone, not left behind.
    std::string pids = readFile(dir_.file("pids"));
    EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 2) << pids;
    for (size_t at = 0, end; (end = pids.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string pid = pids.substr(at, end - at);
        EXPECT_TRUE(waitUntil([&] { return processEnded(std::atoi(pid.c_str())); }, 5000)) << pid;
    }
}

// allowed_commands holds for the commands the agent builds for an unblock as well; a tool
// whose commands it refuses counts as not found. The lookups are the agent's own and run.
TEST_F(Containment, AllowedCommandsHoldForTheUnblockCommands) {
    static const struct {
        std::string list;
        std::vector<std::string> calls;
        int success;
    } cases[] = {
        {"systemctl", {kListDrop, kListCaptcha}, 0},
        {"csf",
         {"csf -tr 192.0.2.10", "csf -dr 192.0.2.10", "csf -ta 192.0.2.10", kListDrop,
          kListCaptcha},
         1},
        {"imunify360-agent",
         {kListDrop, kListCaptcha,
          "imunify360-agent ip-list local add --purpose white --comment Auto-unblocked "
          "192.0.2.10"},
         1},
    };
    fakeProgram("csf");
    fakeProgram("imunify360-agent");
    TestServer server;
    server.respond(kConfirmPath, 200, "{}");
    for (const auto& c : cases) {
        std::remove(dir_.file("calls").c_str());
        std::remove(logFilePath.c_str());
        server.clearRequests();
        processUnblockRequest("localhost", "tok", 7, kIp, false, {{c.list}, 0});
        EXPECT_EQ(calls(), c.calls) << c.list;
        bool csfAllowed = c.list == "csf";
        EXPECT_EQ(countMessage(logFilePath, "Blocked unsafe command: csf -tr 192.0.2.10"),
                  csfAllowed ? 0 : 1)
            << c.list;
        EXPECT_EQ(countMessage(logFilePath, std::string("Blocked unsafe command: ") + kAddWhite),
                  c.list == "imunify360-agent" ? 0 : 1)
            << c.list;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.list;
        EXPECT_EQ(requests[0].body,
                  "{\"id\":7,\"ip\":\"192.0.2.10\",\"success\":" + std::to_string(c.success) + "}")
            << c.list;
    }
}

// The agent reads allowed_commands from its configuration, shows it under --check-config and
// blocks a scheduled command outside it.
TEST_F(Containment, AllowedCommandsFromTheConfiguration) {
    fakeProgram("systemctl");
    fakeProgram("csf");
    TestServer server;
    server.respondNothingToDo();
    server.respond("/api/agent/execution-check", 200,
                   R"({"executions":[{"command":"csf -x"},{"command":"systemctl reload nginx"}]})");

    static const struct {
        std::string value;  // "" leaves the key out
        std::string shown;
    } cases[] = {
        {"", "(any)"},
        {" , ", "(any)"},
        {" systemctl , /scripts/deploy.sh", "systemctl,/scripts/deploy.sh"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> extra;
        if (!c.value.empty()) extra.push_back({"allowed_commands", c.value});
        std::string log = writeAgentConfig(dir_, "tok", extra);
        ProcessResult check = runAgentBinary({"--check-config"}, dir_.path());
        EXPECT_EQ(check.exitStatus, 0) << c.value;
        EXPECT_NE(check.out.find("\nallowed_commands: " + c.shown + "\n"), std::string::npos)
            << check.out;
    }

    // The last configuration holds: csf is not among its words.
    ProcessResult result = runAgentBinary({"--once"}, dir_.path(), 20000);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(countMessage(logFilePath, "Blocked unsafe command: csf -x"), 1);
    EXPECT_EQ(countMessage(logFilePath, "Command succeeded: systemctl reload nginx"), 1);
    EXPECT_EQ(calls(), std::vector<std::string>{"systemctl reload nginx"});
}
