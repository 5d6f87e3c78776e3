// A local user against the root agent: the configuration and the certificates it trusts are
// its orders, so a file another user can write (or one that never ends) must never become
// them, in any mode. Fixture files are given to a made-up user, as a user's own files are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "trusted_file.h"

using namespace testing_support;

namespace {

const uid_t kOtherUser = 4242;
const char kDefaultLog[] = "/var/log/kestro-agent.log";
// Long enough for a refused start, far too short for a FIFO that holds the agent for ever.
const int kPromptMs = 10000;

// Every form that reads the configuration, as the words after the program name.
const std::vector<std::vector<std::string>> kModes = {
    {"--once"}, {"--status"}, {"--backups", "/etc/hosts"}, {}, {"unblock", "192.0.2.7"},
};

std::string describe(const std::vector<std::string>& words) {
    std::string text = "kestro-agent";
    for (const std::string& word : words) text += " " + word;
    return text;
}

// One shape of file that the agent must not take for its configuration or certificates.
struct Shape {
    const char* name;
    std::function<std::string(const TempDir& dir, const std::string& good)> make;  // its path
    const char* reason;
};

// A copy of the file at good named name in dir, with mode and owner, and grown (sparse) to
// size bytes unless that is 0; "" when it could not be made.
std::string copyOf(const std::string& good, const TempDir& dir, const char* name, mode_t mode,
                   uid_t owner = 0, off_t size = 0) {
    std::string path = dir.file(name);
    writeFile(path, readFile(good));
    bool made = chmod(path.c_str(), mode) == 0 && chown(path.c_str(), owner, owner) == 0 &&
                (size == 0 || truncate(path.c_str(), size) == 0);
    return made ? path : "";
}

// From the file at good (root's, 0600), each shape another user could leave in its place.
const std::vector<Shape>& untrustedShapes() {
    using Dir = const TempDir&;
    using Good = const std::string&;
    static const std::vector<Shape> shapes = {
        {"a user's own file",
         [](Dir dir, Good good) { return copyOf(good, dir, "user", 0600, kOtherUser); },
         "owned by uid 4242, not root"},
        {"root's, writable by its group",
         [](Dir dir, Good good) { return copyOf(good, dir, "group", 0620); },
         "writable by group or others (mode 0620)"},
        {"root's, writable by everyone",
         [](Dir dir, Good good) { return copyOf(good, dir, "world", 0666); },
         "writable by group or others (mode 0666)"},
        {"a link to root's own good file",
         [](Dir dir, Good good) {
             std::string path = dir.file("link");
             return symlink(good.c_str(), path.c_str()) == 0 ? path : "";
         },
         "not a regular file"},
        {"a FIFO",
         [](Dir dir, Good) {
             std::string path = dir.file("fifo");
             return mkfifo(path.c_str(), 0600) == 0 ? path : "";
         },
         "not a regular file"},
        {"/dev/zero", [](Dir, Good) { return std::string("/dev/zero"); }, "not a regular file"},
        {"/dev/urandom", [](Dir, Good) { return std::string("/dev/urandom"); },
         "not a regular file"},
        {"a sparse file of 2 GiB",
         [](Dir dir, Good good) { return copyOf(good, dir, "sparse", 0600, 0, 2LL << 30); },
         "larger than 1 MiB"},
    };
    return shapes;
}

class LocalTrust : public testing::Test {
  protected:
    void SetUp() override { log_ = writeAgentConfig(dir_, "local-trust-token"); }

    // Runs the agent and checks that it stopped at once with the refusal line: last in the log
    // that logPath names and on standard error; nothing reached the server.
    void expectRefused(const std::vector<std::string>& args, const std::string& cwd,
                       const std::string& logPath, const std::string& line,
                       const std::string& label) {
        std::remove(logPath.c_str());
        ProcessResult result = runAgentBinary(args, cwd, kPromptMs);
        EXPECT_EQ(result.exitStatus, 1) << label << "\n" << result.err;
        EXPECT_NE(result.err.find(" - ERROR - " + line + "\n"), std::string::npos) << label << "\n"
                                                                                   << result.err;
        // After the lines of a configuration that was read, if one was.
        std::vector<std::string> logged = logEntries(logPath);
        EXPECT_EQ(logged.empty() ? "" : logged.back(), "ERROR " + line) << label;
        EXPECT_TRUE(server_.requests().empty()) << label;
    }

    TempDir dir_;
    std::string log_;
    TestServer server_;
};

}  // namespace

// A user leaves kestro-agent.conf, naming their own server, in a directory they own; root runs
// the agent there without -c. The default search still finds that file first, and refuses it.
TEST_F(LocalTrust, TheDefaultSearchRefusesAUsersConfiguration) {
    ASSERT_EQ(chown(dir_.path().c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    std::string conf = dir_.file("kestro-agent.conf");
    ASSERT_EQ(chown(conf.c_str(), kOtherUser, kOtherUser), 0);
    const std::string line = "Refusing config file kestro-agent.conf: owned by uid 4242, not root";

    for (const auto& mode : kModes) {
        expectRefused(mode, dir_.path(), kDefaultLog, line, describe(mode));
    }
    ProcessResult check = runAgentBinary({"--check-config"}, dir_.path(), kPromptMs);
    EXPECT_EQ(check.exitStatus, 1);
    EXPECT_EQ(check.err, line + "\n");
    EXPECT_EQ(check.out, "Configuration file: kestro-agent.conf\nConfiguration has 1 problem\n");

    // The same file as root's is used: the owner alone made the difference.
    ASSERT_EQ(chown(conf.c_str(), 0, 0), 0);
    runAgentBinary({"--once"}, dir_.path(), kPromptMs);
    EXPECT_FALSE(server_.requests().empty());
}

// Files no one wrote as a configuration: each is refused before a byte of it is read, so none
// can hold the agent (a FIFO) or fill its memory (/dev/zero, a sparse file), in every mode.
TEST_F(LocalTrust, EveryUntrustedConfigurationIsRefusedAtOnceInEveryMode) {
    for (const Shape& shape : untrustedShapes()) {
        std::string path = shape.make(dir_, dir_.file("kestro-agent.conf"));
        ASSERT_FALSE(path.empty()) << shape.name;
        const std::string line = refusalLine("config file", path, shape.reason);
        for (auto args : kModes) {
            args.insert(args.end(), {"-c", path});
            expectRefused(args, dir_.path(), kDefaultLog, line,
                          shape.name + (": " + describe(args)));
        }
        ProcessResult check = runAgentBinary({"--check-config", "-c", path}, "/", kPromptMs);
        EXPECT_EQ(check.exitStatus, 1) << shape.name;
        EXPECT_EQ(check.err, line + "\n") << shape.name;
    }
}

// A ca_file another user can write lets them choose whom the agent trusts.
TEST_F(LocalTrust, AnUntrustedCaFileIsRefusedBeforeAnyRequest) {
    for (const Shape& shape : untrustedShapes()) {
        std::string path = shape.make(dir_, certPath("ca.pem"));
        ASSERT_FALSE(path.empty()) << shape.name;
        const std::string line = refusalLine("ca_file", path, shape.reason);
        writeAgentConfig(dir_, "local-trust-token", {{"ca_file", path}});
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--once"}, std::vector<std::string>{},
              std::vector<std::string>{"unblock", "192.0.2.7"}}) {
            expectRefused(args, dir_.path(), log_, line, shape.name + (": " + describe(args)));
        }
        ProcessResult check = runAgentBinary({"--check-config"}, dir_.path(), kPromptMs);
        EXPECT_EQ(check.exitStatus, 1) << shape.name;
        EXPECT_NE(check.err.find("kestro-agent.conf:5: ca_file '" + path + "': " + line + "\n"),
                  std::string::npos)
            << shape.name << "\n"
            << check.err;
    }
    // Root's own copy of the same certificates is trusted.
    std::string own = copyOf(certPath("ca.pem"), dir_, "own-ca.pem", 0644);
    writeAgentConfig(dir_, "local-trust-token", {{"ca_file", own}});
    runAgentBinary({"--once"}, dir_.path(), kPromptMs);
    EXPECT_FALSE(server_.requests().empty());
}

// The edges of the rules, judged in-process on files of the test's own.
TEST(TrustedFile, SizeModeAndOwnerEdges) {
    TempDir dir;
    static const struct {
        long long size;
        mode_t mode;
        uid_t owner;
        gid_t group;
        const char* refusal;
    } cases[] = {
        {kMaxTrustedFileSize, 0600, 0, 0, ""},
        {kMaxTrustedFileSize + 1, 0600, 0, 0, "larger than 1 MiB"},
        {0, 0600, 0, 0, ""},
        {10, 0644, 0, 0, ""},
        {10, 0640, 0, kOtherUser, ""},  // a group may read it; only writing matters
        {10, 0400, 0, 0, ""},
        {10, 0602, 0, 0, "writable by group or others (mode 0602)"},
        {10, 02660, 0, 0, "writable by group or others (mode 2660)"},
        {10, 0600, kOtherUser, 0, "owned by uid 4242, not root"},
        {10, 0600, 1, 0, "owned by uid 1, not root"},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("f");
        std::remove(path.c_str());
        writeFile(path, std::string(static_cast<size_t>(c.size), 'x'));
        ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string content, refusal;
        bool read = readTrustedFile(path, content, refusal);
        EXPECT_EQ(refusal, c.refusal) << c.size << " " << std::oct << c.mode << " " << c.owner;
        EXPECT_EQ(read, *c.refusal == '\0');
        EXPECT_EQ(content.size(), read ? static_cast<size_t>(c.size) : 0u);
    }
    std::string content, refusal;
    errno = 0;
    EXPECT_FALSE(readTrustedFile(dir.file("none"), content, refusal));
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(errno, ENOENT);

    // Run by another user, the agent reads what that user gives it (a file of their own that
    // others may write), but still nothing that never ends.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string own = dir.file("own");
    writeFile(own, "api_url=h\n");
    ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(own.c_str(), 0666), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
    EXPECT_EQ(runInChild([&] {
                  alarm(5);
                  if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) return 10;
                  std::string text, why;
                  if (!readTrustedFile(own, text, why) || text != "api_url=h\n") return 11;
                  if (readTrustedFile(dir.file("fifo"), text, why)) return 12;
                  return why == "not a regular file" ? 0 : 13;
              }),
              0);
}

// A running service whose configuration is handed to a user keeps the one it read as root.
TEST_F(LocalTrust, AReloadRefusesAConfigurationThatBecameAUsers) {
    AgentProcess agent({}, dir_.path());
    ASSERT_TRUE(agent.waitForMessage(log_, "Running scheduled API check...", 1));
    ASSERT_EQ(chown(dir_.file("kestro-agent.conf").c_str(), kOtherUser, kOtherUser), 0);
    kill(agent.pid(), SIGHUP);
    const std::string line =
        "Configuration not reloaded from kestro-agent.conf: Refusing config file "
        "kestro-agent.conf: owned by uid 4242, not root; the previous one stays in use";
    EXPECT_TRUE(agent.waitForMessage(log_, line, 1)) << readFile(log_);
    EXPECT_TRUE(agent.alive());
}

// A user who owns a directory above the log, the configuration or ca_file swaps the name below
// it for a link of their own to a directory of root's: root must not append to, or take its
// orders from, the root-only file of the same name there. A link root owns is still followed.
TEST(TrustedFile, ALinkAboveIsFollowedOnlyWhenRootOwnsIt) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string rootOnly = dir.file("root-only");
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
    const std::string secret = "root's own lines\n";
    for (const char* name : {"agent.log", "kestro-agent.conf", "ca.pem"}) {
        writeFile(rootOnly + "/" + name, secret);
        ASSERT_EQ(chmod((rootOnly + "/" + name).c_str(), 0600), 0);
    }
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kOtherUser, kOtherUser), 0);
    const std::string swapped = home + "/logs";
    ASSERT_EQ(symlink(rootOnly.c_str(), swapped.c_str()), 0);

    static const struct {
        uid_t linkOwner;
        const char* refusal;
    } owners[] = {{kOtherUser, "refusing to follow a symbolic link owned by uid 4242"}, {0, ""}};
    for (const auto& owner : owners) {
        ASSERT_EQ(lchown(swapped.c_str(), owner.linkOwner, owner.linkOwner), 0);
        const std::string label = "link owned by uid " + std::to_string(owner.linkOwner);
        std::string refusal;
        int fd = openTrustedLog(swapped + "/agent.log", 0600, refusal);
        EXPECT_EQ(refusal, owner.refusal) << label;
        EXPECT_EQ(fd >= 0, *owner.refusal == '\0') << label;
        if (fd >= 0) close(fd);
        for (const char* name : {"kestro-agent.conf", "ca.pem"}) {
            std::string content;
            bool read = readTrustedFile(swapped + "/" + name, content, refusal);
            EXPECT_EQ(refusal, owner.refusal) << label << ": " << name;
            EXPECT_EQ(read, *owner.refusal == '\0') << label << ": " << name;
        }
    }

    // The agent itself, told to log there by a configuration of root's: not a line reaches the
    // root-only file through the user's link.
    ASSERT_EQ(lchown(swapped.c_str(), kOtherUser, kOtherUser), 0);
    TempDir run;
    writeAgentConfig(run, "local-trust-token", {{"log_file", swapped + "/agent.log"}});
    ProcessResult result = runAgentBinary({"--once"}, run.path(), kPromptMs);
    EXPECT_EQ(readFile(rootOnly + "/agent.log"), secret);
    EXPECT_NE(result.err.find(refusalLine("log file", swapped + "/agent.log",
                                          "refusing to follow a symbolic link owned by uid 4242")),
              std::string::npos)
        << result.err;
}
