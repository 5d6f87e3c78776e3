// Paths come from the server: a tracked path or an update's target may name something that is
// no file at all. Reading a character device such as /dev/zero never reaches an end, and opening
// a FIFO for reading waits for a writer that never comes; neither may hold up the cycle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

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
