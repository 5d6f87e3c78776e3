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

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
            struct stat info {};
            if (name.compare(0, prefix.size(), prefix) == 0 &&
                stat((dir + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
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
            EXPECT_EQ(logged.find("without a cgroup"), std::string::npos) << logged;
            EXPECT_EQ(logged.find("without cgroups"), std::string::npos) << logged;
            if (cgroup) {
                EXPECT_TRUE(cgroupsBelow(cgroup->path, "cmd-").empty());
            }
        }
    }

    const std::vector<Case> hostile_ = {
        {"the main thread exits while another runs (the process shows Z)",
         "exec " + kHostile + " leader-exits \"$dir/pid\"\n", 1, 6.0},
        {"a storm of 8,000 processes that ignore SIGTERM",
         "exec " + kHostile + " storm-ignoring-term 8000 \"$dir/pid\"\n", 3, 8.0},
        {"8,000 processes that end on SIGTERM: every one of them is sent it",
         "exec " + kHostile + " storm 8000 \"$dir/pid\"\n", 3, 3.0},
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

namespace {

// The caller's cgroup as /proc/self/cgroup names it (the "0::" line).
std::string ownCgroupLine() {
    std::string text = readFile("/proc/self/cgroup");
    size_t at = text.find("0::");
    if (at == std::string::npos) return "";
    return text.substr(at + 3, text.find('\n', at) - at - 3);
}

std::string cgroupLineOf(const std::string& file) {
    std::string text = readFile(file);
    size_t at = text.find("0::");
    return at == std::string::npos ? "" : text.substr(at + 3, text.find('\n', at) - at - 3);
}

// The root of the cgroup v2 hierarchy that holds dir.
std::string hierarchyRootAbove(std::string dir) {
    for (;;) {
        std::string up = dir.substr(0, dir.find_last_of('/'));
        struct statfs fs {};
        if (up.empty() || statfs(up.c_str(), &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) {
            return dir;
        }
        dir = up;
    }
}

}  // namespace

// The agent leaves its own cgroup for the leaf "agent", each command gets a cmd-<n> of its
// own, and a cgroup goes as soon as it is empty: at once, or, when the command left a daemon
// in it, at a later command once the daemon has ended.
TEST_F(CommandLife, EachCommandHasACgroupOfItsOwnThatGoesOnceEmpty) {
    TestCgroup delegated(true);
    if (delegated.path.empty()) GTEST_SKIP() << "no cgroup v2 for the test: " << delegated.why;
    tools_.add("systemctl",
               "export dir\ncat /proc/self/cgroup > \"$dir/where.$2\"\n"
               "if [ \"$2\" = daemon ]; then (setsid sleep 30 & echo $! > \"$dir/daemon\"); fi\n");
    int code = runInPidNamespace(
        [&] {
            if (!delegated.enter()) return 90;
            writeFile(tools_.file("own"), ownCgroupLine());
            CommandRunner run = commandRunnerFor({{}, 10}, nullptr);
            if (!run("systemctl restart one", false)) return 91;
            writeFile(tools_.file("agent"), ownCgroupLine());
            if (!run("systemctl restart daemon", false)) return 92;
            std::string left;
            for (const std::string& name : cgroupsBelow(delegated.path, "cmd-")) left += name + " ";
            writeFile(tools_.file("left"), left);
            pid_t daemon = std::atoi(readFile(tools_.file("daemon")).c_str());
            if (daemon <= 0 || kill(daemon, SIGKILL) != 0) return 93;
            testing_support::waitUntil([&] { return testing_support::processEnded(daemon); });
            return run("systemctl restart three", false) ? 0 : 94;
        },
        30000);
    ASSERT_EQ(code, 0);
    const std::string own = readFile(tools_.file("own"));
    EXPECT_EQ(readFile(tools_.file("agent")), own + "/agent");
    std::vector<std::string> places;
    for (const char* unit : {"one", "daemon", "three"}) {
        std::string where = cgroupLineOf(tools_.file(std::string("where.") + unit));
        SCOPED_TRACE(unit);
        EXPECT_EQ(where.compare(0, own.size() + 5, own + "/cmd-"), 0) << where;
        EXPECT_EQ(std::count(places.begin(), places.end(), where), 0) << where;
        places.push_back(where);
    }
    // While the daemon ran, its cgroup stayed, and only its.
    EXPECT_EQ(readFile(tools_.file("left")), places[1].substr(own.size() + 1) + " ");
    EXPECT_TRUE(cgroupsBelow(delegated.path, "cmd-").empty());
}

// What makes the agent use a cgroup, and what keeps it to the keeper: each refusal says why.
TEST_F(CommandLife, TheCgroupIsUsedOnlyWhenItIsDelegatedToTheAgent) {
    TestCgroup delegated(true);
    TestCgroup plain(false);
    TestCgroup foreign(true);
    if (delegated.path.empty()) GTEST_SKIP() << "no cgroup v2 for the test: " << delegated.why;
    ASSERT_EQ(chown(foreign.path.c_str(), 1234, 1234), 0);
    const struct {
        std::string dir;
        std::string problem;
    } cases[] = {
        {delegated.path, ""},
        {plain.path, "is not delegated to the agent (no Delegate=yes)"},
        {foreign.path, "is owned by uid 1234"},
        {hierarchyRootAbove(delegated.path), "is the root of the cgroup hierarchy"},
        {dir_.path(), "is not in a cgroup v2 hierarchy"},
        {dir_.file("absent"), "cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(commandCgroupProblem(c.dir), c.problem) << c.dir;

    // Delegated but unusable: said once, and the commands still run, under the keeper.
    tools_.add("systemctl", "exit 0\n");
    int code = runInPidNamespace(
        [&] {
            if (!foreign.enter()) return 90;
            CommandRunner run = commandRunnerFor({{}, 10}, nullptr);
            return run("systemctl restart one", false) && run("systemctl restart two", false) ? 0
                                                                                              : 91;
        },
        30000);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(countMessage(logFilePath, "Commands run without cgroups: " + foreign.path +
                                            " is owned by uid 1234"),
              1);
    EXPECT_TRUE(cgroupsBelow(foreign.path, "cmd-").empty());
}

// A process that even SIGKILL cannot end (here: frozen by the cgroup v1 freezer, where a
// signal waits until the thaw) does not hold the cycle: after the bound the stop gives up,
// says so, and the runner returns; on both roads.
TEST_F(CommandLife, AKillThatCannotFinishIsLoggedAndTheRunGoesOn) {
    const std::string freezer =
        "/sys/fs/cgroup/freezer/kestro-test-" + std::to_string(getpid()) + "-frozen";
    if (mkdir(freezer.c_str(), 0755) != 0) {
        GTEST_SKIP() << "no cgroup v1 freezer to hold a process past SIGKILL: " << freezer;
    }
    tools_.add("systemctl", "export dir\necho $$ > " + freezer +
                                "/tasks\necho $$ > \"$dir/pid\"\n" + "(echo FROZEN > " + freezer +
                                "/freezer.state) &\n" + "while :; do sleep 1; done\n");
    TestCgroup delegated(true);
    const TestCgroup* const roads[] = {nullptr, &delegated};
    for (const TestCgroup* cgroup : roads) {
        if (cgroup && cgroup->path.empty()) continue;
        SCOPED_TRACE(cgroup ? "in a cgroup" : "under the keeper");
        std::remove(tools_.file("pid").c_str());
        const std::string before = readFile(logFilePath);
        auto start = std::chrono::steady_clock::now();
        int code = runInPidNamespace(
            [&] {
                if (cgroup && !cgroup->enter()) return 90;
                bool ran = commandRunnerFor({{}, 1}, nullptr)("systemctl restart web", false);
                writeFile(freezer + "/freezer.state", "THAWED");
                testing_support::waitUntil([&] { return readFile(freezer + "/tasks").empty(); });
                return ran ? 91 : 0;
            },
            40000);
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(code, 0);
        EXPECT_GE(took, 11.0);
        EXPECT_LT(took, 16.0);
        std::string logged = readFile(logFilePath).substr(before.size());
        EXPECT_NE(logged.find("ERROR - Command not stopped: "), std::string::npos) << logged;
        EXPECT_NE(logged.find(" of its processes still ran 5s after SIGKILL, left to the system: "
                              "systemctl restart web"),
                  std::string::npos)
            << logged;
    }
    writeFile(freezer + "/freezer.state", "THAWED");
    testing_support::waitUntil([&] { return rmdir(freezer.c_str()) == 0; }, 5000);
}
