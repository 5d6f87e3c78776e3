// A command and everything it starts end together at the time limit, whatever left the
// command's process group or session; a command that ends by itself leaves its daemons alone.
// Each case runs a real process tree through runCommand, the road the server's commands take.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "command_runner.h"
#include "log.h"
#include "support/harness.h"
#include "support/process_state.h"

using testing_support::countMessage;
using testing_support::FakeTools;
using testing_support::processEnded;
using testing_support::readFile;
using testing_support::ScopedLogFile;
using testing_support::TempDir;
using testing_support::waitUntil;

namespace {

class ProcessTree : public testing::Test {
  protected:
    void SetUp() override { tools_.installOnPath(); }
    void TearDown() override {
        // Whatever the agent missed must not outlive the test.
        if (stray_ > 0 && !processEnded(stray_)) kill(stray_, SIGKILL);
    }

    // Runs "systemctl restart web" under the time limit with the fake systemctl running body;
    // the body writes the pid of the process the case is about into $dir/pid. Returns the
    // seconds the run took.
    double run(const std::string& body, int limit, bool& succeeded) {
        tools_.add("systemctl", "export dir\n" + body);
        auto start = std::chrono::steady_clock::now();
        succeeded = commandRunnerFor({{}, limit}, nullptr)("systemctl restart web", false);
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(waitUntil([&] { return !readFile(tools_.file("pid")).empty(); }, 2000));
        stray_ = std::atoi(readFile(tools_.file("pid")).c_str());
        EXPECT_GT(stray_, 0) << "the case never started its process";
        return took;
    }

    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
    FakeTools tools_;
    pid_t stray_ = -1;
};

// The process that records its pid leaves the command's session (setsid) before it waits, so a
// kill of the command's process group cannot reach it.
TEST_F(ProcessTree, TimeLimitEndsEveryProcessTheCommandStarted) {
    static const struct {
        const char* name;
        const char* body;
        double atLeast;  // seconds the run must take: the limit, plus the grace for SIGTERM
    } cases[] = {
        {"a grandchild in a session of its own",
         "setsid sh -c 'echo $$ > \"$dir/pid\"; exec sleep 60' &\nsleep 60\n", 1.0},
        {"an orphan re-parented after its parent exited",
         "(setsid sh -c 'echo $$ > \"$dir/pid\"; exec sleep 60' &)\nsleep 60\n", 1.0},
        {"a grandchild that ignores SIGTERM, under a command that ignores it too",
         "trap '' TERM\nsetsid sh -c 'trap \"\" TERM; echo $$ > \"$dir/pid\"; "
         "while :; do sleep 1; done' &\nwhile :; do sleep 1; done\n",
         6.0},
        {"a grandchild that goes on starting processes after SIGTERM",
         "setsid sh -c 'trap \"\" TERM; echo $$ > \"$dir/pid\"; "
         "while :; do sh -c \"trap \\\"\\\" TERM; sleep 5\" & sleep 0.1; done' &\nsleep 60\n",
         6.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(tools_.file("pid").c_str());
        bool succeeded = true;
        double took = run(c.body, 1, succeeded);
        if (stray_ <= 0) continue;
        EXPECT_FALSE(succeeded);
        EXPECT_GE(took, c.atLeast);
        // Every command would run 60 s or for ever: a bound well below that tells the kill from
        // the command's own end, and leaves room for a loaded two-core machine.
        EXPECT_LT(took, c.atLeast + 20.0);
        // Gone by the time runCommand returns, not some time later.
        EXPECT_TRUE(processEnded(stray_)) << stray_;
        if (!processEnded(stray_)) kill(stray_, SIGKILL);
    }
    EXPECT_EQ(countMessage(logFilePath, "Command timed out after 1s: systemctl restart web"), 4);
}

// Without a time limit there is no keeper: a daemon is the operator's business. With one, a
// command that ends by itself in time leaves what it started to the system, as a shell would.
TEST_F(ProcessTree, ACommandThatEndsByItselfLeavesItsDaemonAlone) {
    for (int limit : {0, 10}) {
        SCOPED_TRACE(limit);
        std::remove(tools_.file("pid").c_str());
        bool succeeded = false;
        double took = run("(setsid sh -c 'echo $$ > \"$dir/pid\"; exec sleep 60' &)\nexit 0\n",
                          limit, succeeded);
        if (stray_ <= 0) continue;
        EXPECT_TRUE(succeeded);
        EXPECT_LT(took, 5.0);
        EXPECT_FALSE(processEnded(stray_));
        // Not left as a child of the agent, where it would wait as a zombie once it ends.
        std::string stat = readFile("/proc/" + std::to_string(stray_) + "/stat");
        size_t paren = stat.rfind(')');
        ASSERT_NE(paren, std::string::npos) << stat;
        EXPECT_NE(std::atoi(stat.c_str() + paren + 4), getpid()) << stat;
        kill(stray_, SIGKILL);
    }
}

// Orphans that end while the command still runs are reaped at once, not kept as zombies until
// the command is over: a long script that starts many short-lived daemons must not fill the
// process table. The script counts the zombies among the children of its shell's parent and
// grandparent (the keeper, whichever of the two it is).
TEST_F(ProcessTree, OrphansThatEndAreReapedWhileTheCommandRuns) {
    bool succeeded = false;
    run("echo $$ > \"$dir/pid\"\n"
        "i=0; while [ $i -lt 20 ]; do (sh -c 'exit 0' &); i=$((i + 1)); done\n"
        "sleep 1\n"
        "up=$(ps -o ppid= -p $PPID | tr -d ' ')\n"
        "ps -o stat= --ppid \"$PPID,$up\" | grep -c Z > \"$dir/zombies\"\n"
        "exit 0\n",
        20, succeeded);
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(readFile(tools_.file("zombies")), "0\n");
}

// The keeper hands the shell's wait status through as the shell reported it.
TEST_F(ProcessTree, TheShellsStatusComesThrough) {
    const CommandLimits limits{{}, 10};
    for (int code : {0, 3, 127}) {
        SCOPED_TRACE(code);
        tools_.add("systemctl", "exit " + std::to_string(code) + "\n");
        std::optional<int> status = runGuardedCommand("systemctl restart web", false, limits);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, code << 8);
    }
    EXPECT_EQ(runProbe("kill -9 $$", false, limits.timeoutSeconds), SIGKILL);
}

}  // namespace
