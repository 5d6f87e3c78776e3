// The cgroups the commands run in: where the agent has a cgroup v2 subtree delegated to it, it
// moves itself into the leaf <own cgroup>/agent and runs each command in <own cgroup>/cmd-<n>,
// which the time limit empties with cgroup.kill, fork storms included. Nothing here touches a
// cgroup the agent did not make but the delegated one it was started in.
#pragma once

#include <string>

// Why the cgroup at dir (a directory of a cgroup v2 hierarchy) is no subtree the agent may run
// commands under; empty when it is one: a cgroup v2 directory other than the hierarchy's root,
// marked as delegated (the trusted.delegate or user.delegate attribute systemd 251 and later
// set for Delegate=yes), owned by the agent's user, with cgroup.procs and
// cgroup.subtree_control writable and cgroup.kill present (Linux 5.14 and later).
std::string commandCgroupProblem(const std::string& dir);

// The directory of the cgroup v2 hierarchy's mount and the calling process's cgroup in it,
// from /proc/self/mountinfo and /proc/self/cgroup; empty, with problem set, when there is no
// cgroup v2 hierarchy or the process's cgroup lies outside the mounted part.
std::string ownCgroupDirectory(std::string& problem);

// The cgroup the commands of this process run under: its own cgroup when commandCgroupProblem
// finds none, after the process moved into the leaf "agent" below it. Decided once per process
// (again after a fork); empty, with the reason in problem, when commands run under the keeper.
// tellNow is true once, on the first call after the decision, when the cgroup was delegated
// but could not be used: the operator asked for cgroups and should hear why there are none.
std::string commandCgroupBase(std::string& problem, bool& tellNow);

// A cgroup of its own for one command, made below base as cmd-<n>, open as a directory.
struct CommandCgroup {
    std::string path;  // empty when none could be made
    int fd = -1;       // the directory, for the keeper: cgroup.procs, cgroup.kill, cgroup.events
};

// Makes the next cmd-<n> below base; path empty and problem set when it cannot be made.
CommandCgroup makeCommandCgroup(const std::string& base, std::string& problem);

// Closes the cgroup and removes it once it is empty; one that still holds processes (a daemon
// the command started) is removed by a later call, after they ended.
void releaseCommandCgroup(CommandCgroup& cgroup);
