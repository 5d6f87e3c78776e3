// The time limit against the commands that once outran it, on both roads a command's life can
// take: a cgroup of its own (where the agent has a delegated cgroup v2 subtree) and the keeper's
// walk of /proc (where it has not). Each case runs as the first process of a pid namespace of
// its own, so nothing a case starts outlives it, whatever the code under test does; the
// cgroup cases run in a cgroup the test makes and marks as delegated.
#include "command_cgroup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command_runner.h"
#include "log.h"
#include "support/child_process.h"
#include "support/harness.h"
#include "support/process_state.h"

using testing_support::countMessage;
using testing_support::FakeTools;
using testing_support::livingProcessesBesidesSelf;
using testing_support::readFile;
using testing_support::runInPidNamespace;
using testing_support::ScopedLogFile;
using testing_support::TempDir;
using testing_support::TestCgroup;
using testing_support::writeFile;

namespace {

const std::string kHostile = HOSTILE_COMMAND_BIN;

// The cgroup directories below dir whose names start with prefix.
std::vector<std::string> cgroupsBelow(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(dir.c_str())) {
        while (dirent* entry = readdir(listing)) {
            std::string name = entry->d_name;
            if (entry->d_type == DT_DIR && name.compare(0, prefix.size(), prefix) == 0) {
                names.push_back(name);
            }
        }
        closedir(listing);
    }
    return names;
}

// A command that mounts a file system over /proc hides nothing from the one who looks next.
void unmountOverProc() {
    struct statfs fs {};
    for (int i = 0; i < 8 && statfs("/proc", &fs) == 0 && fs.f_type != PROC_SUPER_MAGIC; ++i) {
        umount2("/proc", MNT_DETACH);
    }
}

class CommandLife : public testing::Test {
  protected:
    void SetUp() override { tools_.installOnPath(); }

    struct Case {
        const char* name;
        std::string body;  // the fake systemctl's script
        int limit;
        double atLeast;  // the limit, plus the grace for SIGTERM when the command ignores it
    };

    // Runs every case through the runner under its limit, in cgroup (entered by the case's
    // first process) when given, and checks that the limit fired in time and left nothing.
    void runCases(const std::vector<Case>& cases, const TestCgroup* cgroup) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::remove(tools_.file("pid").c_str());
            tools_.add("systemctl", "export dir\n" + c.body);
            const std::string before = readFile(logFilePath);
            auto start = std::chrono::steady_clock::now();
            int left = runInPidNamespace(
                [&] {
                    if (cgroup && !cgroup->enter()) return 90;
                    commandRunnerFor({{}, c.limit}, nullptr)("systemctl restart web", false);
                    unmountOverProc();
                    return std::min(livingProcessesBesidesSelf(), 80);
                },
                40000);
            double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_FALSE(readFile(tools_.file("pid")).empty()) << "the case never started";
            EXPECT_EQ(left, 0) << "-1: the run never ended; 90: no cgroup; else processes left";
            EXPECT_GE(took, c.atLeast);
            EXPECT_LT(took, c.atLeast + 4.0);
            std::string logged = readFile(logFilePath).substr(before.size());
            EXPECT_NE(logged.find("Command timed out after " + std::to_string(c.limit) +
                                  "s: systemctl restart web"),
                      std::string::npos)
                << logged;
            EXPECT_EQ(logged.find("Command not stopped"), std::string::npos) << logged;
            if (cgroup) {
                EXPECT_TRUE(cgroupsBelow(cgroup->path, "cmd-").empty());
            }
        }
    }

    const std::vector<Case> hostile_ = {
        {"the main thread exits while another runs (the process shows Z)",
         "exec " + kHostile + " leader-exits \"$dir/pid\"\n", 1, 6.0},
        {"a fork storm of 8,000 processes that ignore SIGTERM and replace the dead",
         "exec " + kHostile + " storm 8000 \"$dir/pid\"\n", 4, 9.0},
        {"a tmpfs mounted over /proc by the command",
         "mount -t tmpfs none /proc || exit 3\necho $$ > \"$dir/pid\"\n"
         "trap '' TERM\nwhile :; do sleep 1; done\n",
         1, 6.0},
    };

    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
    FakeTools tools_;
};

TEST_F(CommandLife, TimeLimitFiresUnderTheKeeper) {
    // A cgroup not marked as delegated: the agent must walk /proc. Where the machine gives the
    // test no cgroup, the pid namespace alone holds the case.
    TestCgroup plain(false);
    runCases(hostile_, plain.path.empty() ? nullptr : &plain);
}

TEST_F(CommandLife, TimeLimitFiresInACgroupOfItsOwn) {
    TestCgroup delegated(true);
    if (delegated.path.empty()) GTEST_SKIP() << "no cgroup v2 for the test: " << delegated.why;
    runCases(hostile_, &delegated);
}

}  // namespace
