// Paths come from the server: a tracked path or an update's target may name something that is
// no file at all. Reading a character device such as /dev/zero never reaches an end, and opening
// a FIFO for reading waits for a writer that never comes; neither may hold up the cycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log.h"
#include "managed_files.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

// hashFile in a child process that is killed after limitSeconds: true when it returned the
// empty string (no fingerprint: not a file that can be read) in time.
bool hashesToNothingInTime(const std::string& path, int limitSeconds) {
    return runInChild([&] {
               alarm(static_cast<unsigned>(limitSeconds));
               return hashFile(path).empty() ? 0 : 1;
           }) == 0;
}

}  // namespace

TEST(UntrustedPaths, HashingADeviceOrAFifoEndsAtOnce) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/urandom"), fifo}) {
        EXPECT_TRUE(hashesToNothingInTime(path, 5)) << path;
    }
}

TEST(UntrustedPaths, ATrackedDeviceDoesNotHoldUpTheCycle) {
    TempDir dir;
    std::string log = writeAgentConfig(dir, "untrusted-paths-token", {{"check_interval", "0"}});
    TestServer server;
    server.respond(
        "/api/agent/list-files", 200,
        nlohmann::json({{"tracked_files", {{"/dev/zero", std::string(40, '0')}}}}).dump());
    nlohmann::json entry = {{"target_path", "/dev/zero"}, {"content", "x"}, {"hash", sha1Hex("x")}};
    server.respond("/api/agent/get-updates", 200, nlohmann::json({{"configs", {entry}}}).dump());

    AgentProcess agent({}, dir.path());
    EXPECT_TRUE(agent.waitForMessage(log, "Running scheduled API check...", 2, 15000))
        << "the cycle never ended";
    EXPECT_TRUE(agent.alive());
    struct stat st {};
    ASSERT_EQ(stat("/dev/zero", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/zero was replaced";
}

// ---------------------------------------------------------------------------------------------
// A local user who owns a directory that holds a managed file (a web root under /home, say)
// may put symbolic links there. The agent writes as root: a link of theirs must never lead it
// into a file they could not write themselves.

namespace {

const uid_t kUser = 65534;

// The log goes to a file of the test's own, and the layout of a host is built in a temporary
// directory: "etc" owned by root with a stand-in for /etc/shadow, "home" owned by the user.
class HostileLinks : public testing::Test {
  public:
    void SetUp() override {
        savedLogPath_ = logFilePath;
        logFilePath = dir.file("agent.log");
        ASSERT_EQ(mkdir(etc().c_str(), 0755), 0);
        writeFile(shadow(), kShadow);
        ASSERT_EQ(chmod(shadow().c_str(), 0640), 0);
        ASSERT_EQ(mkdir(home().c_str(), 0755), 0);
        ASSERT_EQ(chown(home().c_str(), kUser, kUser), 0);
    }
    void TearDown() override { logFilePath = savedLogPath_; }

    std::string etc() const { return dir.file("etc"); }
    std::string shadow() const { return dir.file("etc/shadow"); }
    std::string home() const { return dir.file("home"); }
    // A symbolic link at path with the given content, owned by owner.
    void link(const std::string& content, const std::string& path, uid_t owner) const {
        ASSERT_EQ(symlink(content.c_str(), path.c_str()), 0) << path;
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
    }
    std::vector<std::string> outcomes() const {
        std::vector<std::string> kept;
        for (const auto& line : logEntries(logFilePath)) {
            // The backup lines are the backup tests' business.
            if (line.rfind("DEBUG ", 0) != 0 && line.rfind("INFO Previous content of ", 0) != 0)
                kept.push_back(line);
        }
        return kept;
    }

    static constexpr const char* kShadow = "root:$6$secret:19000:0:99999:7:::\n";
    TempDir dir;

  private:
    std::string savedLogPath_;
};

nlohmann::json updateOf(const std::string& path, const std::string& content) {
    return {{"configs", nlohmann::json::array({{{"target_path", path},
                                                {"content", content},
                                                {"hash", sha1Hex(content)},
                                                {"post_update_command", nullptr}}})}};
}

}  // namespace

TEST_F(HostileLinks, AUsersLinkDoesNotLeadTheWriteOutOfTheirReach) {
    const std::string refused =
        "ERROR Failed to write to %s: refusing to follow a symbolic link owned by uid 65534";
    // Each case builds its links in home (and etc), then writes the target path.
    const struct {
        const char* what;
        std::function<void(HostileLinks&)> build;
        std::string target;  // under home
    } cases[] = {
        {"the managed file replaced by a link to the stand-in",
         [](HostileLinks& t) { t.link(t.shadow(), t.home() + "/site.conf", kUser); }, "site.conf"},
        {"a relative link",
         [](HostileLinks& t) { t.link("../etc/shadow", t.home() + "/site.conf", kUser); },
         "site.conf"},
        {"a linked directory in the middle of the path",
         [](HostileLinks& t) { t.link(t.etc(), t.home() + "/conf.d", kUser); }, "conf.d/shadow"},
        {"two directory levels, the link in the deeper one",
         [](HostileLinks& t) {
             ASSERT_EQ(mkdir((t.home() + "/www").c_str(), 0755), 0);
             ASSERT_EQ(chown((t.home() + "/www").c_str(), kUser, kUser), 0);
             t.link("../../etc", t.home() + "/www/up", kUser);
         },
         "www/up/shadow"},
        {"the user's link to a link of root's",
         [](HostileLinks& t) {
             t.link(t.shadow(), t.dir.file("rootlink"), 0);
             t.link(t.dir.file("rootlink"), t.home() + "/site.conf", kUser);
         },
         "site.conf"},
        {"a dangling link into root's directory",
         [](HostileLinks& t) { t.link(t.etc() + "/created", t.home() + "/site.conf", kUser); },
         "site.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(home());
        ASSERT_EQ(mkdir(home().c_str(), 0755), 0);
        ASSERT_EQ(chown(home().c_str(), kUser, kUser), 0);
        std::filesystem::remove(dir.file("rootlink"));
        std::filesystem::remove(logFilePath);
        writeFile(shadow(), kShadow);
        c.build(*this);

        const std::string target = home() + "/" + c.target;
        applyConfigUpdates(updateOf(target, "owned\n"), false);

        char line[512];
        std::snprintf(line, sizeof line, refused.c_str(), target.c_str());
        EXPECT_EQ(outcomes(), std::vector<std::string>{line});
        EXPECT_EQ(readFile(shadow()), kShadow);
        EXPECT_FALSE(std::filesystem::exists(etc() + "/created"));
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(etc()))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"shadow"}) << "something was left in etc";
    }
}

TEST_F(HostileLinks, LinksThatLeadNoFurtherThanTheirOwnerAreFollowed) {
    // The user's link to the user's own file; root's link into root's directory; a user's
    // link to a link of root's that leads back to the user's file.
    writeFile(home() + "/real.conf", "old\n");
    ASSERT_EQ(chown((home() + "/real.conf").c_str(), kUser, kUser), 0);
    link("real.conf", home() + "/own.conf", kUser);
    link(shadow(), home() + "/root.conf", 0);
    link(home() + "/real.conf", dir.file("rootlink"), 0);
    link(dir.file("rootlink"), home() + "/via-root.conf", kUser);

    applyConfigUpdates(updateOf(home() + "/own.conf", "own\n"), false);
    EXPECT_EQ(readFile(home() + "/real.conf"), "own\n");
    applyConfigUpdates(updateOf(home() + "/via-root.conf", "via root\n"), false);
    EXPECT_EQ(readFile(home() + "/real.conf"), "via root\n");
    applyConfigUpdates(updateOf(home() + "/root.conf", "root's\n"), false);
    EXPECT_EQ(readFile(shadow()), "root's\n");

    EXPECT_EQ(outcomes(), (std::vector<std::string>{"INFO Updated " + home() + "/own.conf",
                                                    "INFO Updated " + home() + "/via-root.conf",
                                                    "INFO Updated " + home() + "/root.conf"}));
    struct stat st {};
    ASSERT_EQ(stat((home() + "/real.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << "the owner was not kept";
    for (const char* name : {"own.conf", "via-root.conf", "root.conf"}) {
        EXPECT_TRUE(std::filesystem::is_symlink(home() + "/" + name)) << name;
    }
}

TEST_F(HostileLinks, TheRealAgentRefusesTheLinkAndLogsWhy) {
    std::string log = writeAgentConfig(dir, "hostile-links-token", {});
    const std::string target = home() + "/site.conf";
    link(shadow(), target, kUser);
    TestServer server;
    server.respond("/api/agent/list-files", 200,
                   nlohmann::json({{"tracked_files", {{target, std::string(40, '0')}}}}).dump());
    server.respond("/api/agent/get-updates", 200, updateOf(target, "owned\n").dump());

    ProcessResult result = runAgentBinary({"--once"}, dir.path());
    EXPECT_EQ(result.exitStatus, 1) << "the refused write fails the files stage";
    EXPECT_EQ(countMessage(log, "Failed to write to " + target +
                                    ": refusing to follow a symbolic link owned by uid 65534"),
              1)
        << readFile(log);
    EXPECT_EQ(countMessage(log, "Updated " + target), 0);
    EXPECT_EQ(readFile(shadow()), kShadow);
}

// ---------------------------------------------------------------------------------------------
// Files that look regular but are the kernel's: procfs and sysfs.

TEST(UntrustedPaths, KernelFilesHaveNoFingerprint) {
    // pagemap reads as hundreds of gigabytes; the others are small but no configuration.
    for (const char* path : {"/proc/self/pagemap", "/proc/self/status", "/proc/version",
                             "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat st {};
        if (stat(path, &st) != 0) continue;
        EXPECT_TRUE(hashesToNothingInTime(path, 5)) << path;
    }
}

TEST(UntrustedPaths, ATrackedTerminalDoesNotBecomeTheControllingTerminal) {
    // A session leader without a terminal acquires the first one it opens without O_NOCTTY;
    // the hang-up when that terminal closes would then kill the agent.
    pid_t child = fork();
    if (child == 0) {
        if (setsid() < 0) _exit(10);
        int master = -1, slave = -1;
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) _exit(11);
        if (open("/dev/tty", O_RDWR | O_NOCTTY) >= 0) _exit(12);  // openpty took none
        std::string hash = hashFile(name);
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(!hash.empty() ? 13 : tty >= 0 ? 14 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "13: a fingerprint; 14: the terminal became the "
                                         "controlling terminal";
}

// ---------------------------------------------------------------------------------------------
// No file outside the bounds is read: the list names the files, but only those the update
// could write are fingerprinted, and none larger than any answer could bring.

namespace {

// The body of each get-updates request the server saw.
std::vector<std::string> updateRequests(const TestServer& server) {
    std::vector<std::string> bodies;
    for (const RecordedRequest& request : server.requests()) {
        if (request.path == "/api/agent/get-updates") bodies.push_back(request.body);
    }
    return bodies;
}

}  // namespace

// With managed_paths set, the update request told the server whether its guess of a root-only
// file's content was right: only a mismatch was asked for. Now the file is not read at all.
TEST(UntrustedPaths, ATrackedFileOutsideManagedPathsIsNeitherReadNorAskedFor) {
    TempDir dir;
    const std::string www = dir.file("www"), secret = dir.file("etc/shadow");
    writeFile(secret, "root:$6$secret:19000:0:99999:7:::\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    writeFile(www + "/site.conf", "listen 80;\n");
    std::string log = writeAgentConfig(dir, "untrusted-paths-token",
                                       {{"managed_paths", www}, {"backup_dir", ""}});
    const std::string refusal = "ERROR Refusing to write " + secret + ": outside managed_paths";
    for (const std::string& guess : {sha1Hex(readFile(secret)), sha1Hex("a wrong guess")}) {
        TestServer server;
        server.respond(
            "/api/agent/list-files", 200,
            nlohmann::json(
                {{"tracked_files", {{secret, guess}, {www + "/site.conf", std::string(40, '0')}}}})
                .dump());
        // An update for it that holds its very content is refused unread too: "No changes
        // detected" would have confirmed the guess in the log and the cycle's counts.
        nlohmann::json same = {{"target_path", secret},
                               {"content", readFile(secret)},
                               {"hash", sha1Hex(readFile(secret))}};
        server.respond("/api/agent/get-updates", 200, nlohmann::json({{"configs", {same}}}).dump());
        std::remove(log.c_str());
        runAgentBinary({"--once"}, dir.path());
        std::vector<std::string> asked = updateRequests(server);
        ASSERT_EQ(asked.size(), 1u) << readFile(log);
        EXPECT_EQ(asked[0], nlohmann::json({{"files", {www + "/site.conf"}}}).dump()) << guess;
        std::vector<std::string> lines = logEntries(log);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 2) << readFile(log);
        EXPECT_EQ(countMessage(log, "No changes detected for " + secret + ". Skipping update."), 0);
    }
}

// A user's 64 GiB sparse file under a tracked path was read whole twice per cycle (122 s on
// ext4; hours at 16 TiB) while the unblocks and commands waited. Larger than
// max_response_size, it is not read at all: no answer could bring its content.
TEST(UntrustedPaths, ATrackedFileLargerThanAnyAnswerIsNotRead) {
    TempDir dir;
    const std::string huge = dir.file("huge.log"), small = dir.file("small.conf");
    writeFile(huge, "");
    ASSERT_EQ(truncate(huge.c_str(), 64LL << 30), 0);
    writeFile(small, "small\n");
    std::string log = writeAgentConfig(dir, "untrusted-paths-token");
    TestServer server;
    server.respond("/api/agent/list-files", 200,
                   nlohmann::json({{"tracked_files",
                                    {{huge, sha1Hex("pushed\n")}, {small, sha1Hex("small\n")}}}})
                       .dump());
    nlohmann::json entry = {
        {"target_path", huge}, {"content", "pushed\n"}, {"hash", sha1Hex("pushed\n")}};
    server.respond("/api/agent/get-updates", 200, nlohmann::json({{"configs", {entry}}}).dump());

    auto start = std::chrono::steady_clock::now();
    runAgentBinary({"--once"}, dir.path(), 60000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << "the sparse file was read";
    std::vector<std::string> asked = updateRequests(server);
    ASSERT_EQ(asked.size(), 1u) << readFile(log);
    EXPECT_EQ(asked[0], nlohmann::json({{"files", {huge}}}).dump());
    EXPECT_EQ(countMessage(log,
                           "Not reading 1 file larger than max_response_size "
                           "(134217728 bytes); it counts as changed"),
              1)
        << readFile(log);
    EXPECT_EQ(readFile(huge), "pushed\n");
}
