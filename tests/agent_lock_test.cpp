// One agent per configuration: a second service, --once, --dry-run or --restore beside a
// running agent with the same configuration is refused before it asks the server for anything;
// the report and read-only forms take no lock, and other configurations never meet.
#include "agent_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/test_server.h"

using namespace testing_support;

namespace {

const char kToken[] = "tok-lock-77aa";

std::string notStarting(pid_t pid, const std::string& config) {
    return "Another kestro-agent (pid " + std::to_string(pid) + ") is running with " + config +
           "; not starting";
}

}  // namespace

TEST(AgentLockTest, ASecondAgentWithTheSameConfigurationIsRefusedAndAsksNothing) {
    TempDir dir;
    TestServer server;
    server.respondNothingToDo();
    std::string log = writeAgentConfig(dir, kToken, {{"check_interval", "60"}});
    AgentProcess service({}, dir.path());
    ASSERT_TRUE(waitUntil([&] { return !readFile(dir.file("status.json")).empty(); }, 20000));
    server.clearRequests();

    // The same file by another name is the same configuration.
    const std::string absolute = dir.file("kestro-agent.conf");
    static const struct {
        std::vector<std::string> args;
        std::string config;
    } refused[] = {
        {{"--once"}, "kestro-agent.conf"},
        {{"--once", "--dry-run"}, "kestro-agent.conf"},
        {{"--restore", "/etc/hosts"}, "kestro-agent.conf"},
        {{}, "kestro-agent.conf"},
        {{"--once", "-c", absolute}, absolute},
    };
    for (const auto& c : refused) {
        std::string label = testing::PrintToString(c.args);
        ProcessResult result = runAgentBinary(c.args, dir.path(), 10000);
        EXPECT_EQ(result.exitStatus, 1) << label;
        std::string line = notStarting(service.pid(), c.config);
        EXPECT_NE(result.err.find("ERROR - " + line + "\n"), std::string::npos) << label << "\n"
                                                                                << result.err;
        EXPECT_EQ(countMessage(log, line), 1) << label;
        writeFile(log, "");
    }
    EXPECT_TRUE(server.requests().empty()) << "a refused agent asks the server for nothing";
    EXPECT_TRUE(service.alive());

    // The read-only forms and the reports take no lock.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--status"},
                                                                  {"--check-config"},
                                                                  {"--backups", "/etc/hosts"},
                                                                  {"unblock", "192.0.2.8"}}) {
        ProcessResult result = runAgentBinary(args, dir.path(), 10000);
        EXPECT_EQ(result.err.find("Another kestro-agent"), std::string::npos)
            << testing::PrintToString(args) << "\n"
            << result.err;
    }
    EXPECT_FALSE(server.requests().empty()) << "the unblock report went to the server";

    // Another configuration runs beside it.
    TempDir other;
    writeAgentConfig(other, kToken, {});
    EXPECT_EQ(runAgentBinary({"--once"}, other.path()).exitStatus, 0);

    // Once the service is gone, its configuration is free again.
    service.stop();
    EXPECT_EQ(runAgentBinary({"--once"}, dir.path()).exitStatus, 0);
}

// The lock's directory and file are root's business: a link or a file someone else may write
// is never used, and nothing is written through it.
TEST(AgentLockTest, AHostileLockDirectoryOrFileIsRefused) {
    TempDir dir;
    std::string config = dir.file("agent.conf");
    writeFile(config, "");
    std::string victim = dir.file("victim");
    writeFile(victim, "keep me\n");

    std::string good = dir.file("locks");
    AgentLock held = takeAgentLock(config, good);
    ASSERT_EQ(held.kind, AgentLock::Kind::Held) << held.error;
    releaseAgentLock();

    std::string linkedDir = dir.file("linked-locks");
    ASSERT_EQ(symlink(good.c_str(), linkedDir.c_str()), 0);
    std::string open = dir.file("open-locks");
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    std::string sticky = dir.file("sticky-locks");
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    // The lock file itself swapped for a link to a file of root's.
    std::string swapped = dir.file("swapped-locks");
    ASSERT_EQ(mkdir(swapped.c_str(), 0755), 0);
    AgentLock probe = takeAgentLock(config, swapped);
    ASSERT_EQ(probe.kind, AgentLock::Kind::Held);
    releaseAgentLock();
    // The one file the good take made is the name to swap.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(swapped))
        names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u);
    const std::string lockName = names[0];
    ASSERT_EQ(unlink((swapped + "/" + lockName).c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (swapped + "/" + lockName).c_str()), 0);
    std::string hardLinked = dir.file("hard-locks");
    ASSERT_EQ(mkdir(hardLinked.c_str(), 0755), 0);
    ASSERT_EQ(link(victim.c_str(), (hardLinked + "/" + lockName).c_str()), 0);

    for (const std::string& directory : {linkedDir, open, sticky, swapped, hardLinked}) {
        AgentLock lock = takeAgentLock(config, directory);
        EXPECT_EQ(lock.kind, AgentLock::Kind::Failed) << directory;
        EXPECT_FALSE(lock.error.empty()) << directory;
        releaseAgentLock();
    }
    EXPECT_EQ(readFile(victim), "keep me\n");
}
