// A command and everything it starts, as one: the shell runs under a keeper process that is
// the subreaper of the whole tree, so that at the time limit no process the command started
// escapes, whatever process group or session it moved to.
#pragma once

#include <functional>
#include <string>

// What a command run under a time limit came to.
struct TreeOutcome {
    int status = -1;        // the shell's raw wait status; -1 when it could not be had
    bool timedOut = false;  // the limit was reached and the tree was stopped
    // How many processes of the tree were still alive when the stop gave up (a process stuck
    // in the kernel, which even SIGKILL does not end); 0 when all ended.
    long leftRunning = 0;
    // The shell could not enter the command's cgroup (why): it never ran, and may be run again
    // without one.
    std::string cgroupError;
    std::string error;  // why the command could not be run at all; empty when it ran
};

// Runs /bin/sh -c command as system() does (the agent ignores SIGQUIT meanwhile, and SIGINT
// unless a handler of its own takes it), in a process group of its own, under a keeper. The
// keeper adopts every process the command starts that loses its parent
// (PR_SET_CHILD_SUBREAPER) and reaps those that end, so none is left as a zombie. A command
// that ends within limitSeconds (0: no limit) leaves whatever it started running: a daemon it
// launched is the system's from then on. At the limit every descendant gets SIGTERM, and after
// graceSeconds SIGKILL, again and again until none is left or 5 s have passed. whileWaiting is
// called every fraction of a second until the command ends.
//
// With cgroupFd (a cgroup v2 directory of the command's own, open), the shell starts in that
// cgroup and the cgroup says who belongs to the command: at the limit its processes get
// SIGTERM, after graceSeconds cgroup.kill, and the stop is over when the cgroup is empty.
// Without one, the keeper finds the descendants by their parents in /proc (opened before the
// command starts, so a file system the command mounts over /proc hides nothing); a process
// counts as gone only when its whole thread group is.
TreeOutcome runShellTree(const std::string& command, int limitSeconds, int graceSeconds,
                         const std::function<void()>& whileWaiting, int cgroupFd = -1);
