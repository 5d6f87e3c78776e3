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

// True when the process is gone, or only a zombie left for its parent to reap.
bool processEnded(pid_t pid);

}  // namespace testing_support
