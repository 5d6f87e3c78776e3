// Child processes for the tests: a program started with its output in files, a piece of the
// test run in a forked child, and the exit status read the one way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Starts program with args: standard input from /dev/null, standard output and error into the
// files at outPath and errPath, in cwd (unless empty), in a process group of its own, and
// killed should the test process die first. Returns its pid.
pid_t startProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const std::string& outPath, const std::string& errPath);

// The exit code of a wait status, or 128 + the signal that ended the process.
int exitStatusOf(int waitStatus);

// Waits up to timeoutMs for pid to end, then kills its group; returns exitStatusOf its status.
int waitOrKill(pid_t pid, int timeoutMs);

// Runs body in a forked child that exits with what body returns (99 when it throws); returns
// exitStatusOf the child.
int runInChild(const std::function<int()>& body);

// True when the process is gone, or only a zombie left for its parent to reap (a leader
// whose own thread ended while others of its group run is no zombie yet).
bool processEnded(pid_t pid);

// Runs body as the first process of a new pid namespace with a private mount namespace and a
// /proc of its own, so that whatever body starts ends when it does (the kernel kills a
// namespace's processes with its first). Returns exitStatusOf body's process, or -1 when it
// ran past timeoutMs and was killed with everything it started.
int runInPidNamespace(const std::function<int()>& body, int timeoutMs);

// The processes alive in the caller's /proc other than the caller (zombies not counted): in
// runInPidNamespace's body, what the body left running.
int livingProcessesBesidesSelf();

// A cgroup v2 directory the test makes for itself below its own cgroup and removes, with
// whatever runs in it, when it goes: delegated (marked as systemd marks a Delegate=yes unit's
// cgroup) or not. path is empty, with why, where this machine gives the test no cgroup v2.
struct TestCgroup {
    explicit TestCgroup(bool delegated);
    ~TestCgroup();
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;
    // Moves the calling process into the cgroup; false when it could not.
    bool enter() const;
    std::string path;
    std::string why;
};

}  // namespace testing_support
