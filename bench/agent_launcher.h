// Runs of the real agent binary for the benchmarks, measured by wait4: wall time, peak RSS and
// exit status. The runs are started by a small process forked before the benchmark grows: a
// child's peak RSS counts the pages it had before its exec too, so an agent forked from a
// benchmark that holds a large answer would report the benchmark's size.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

struct AgentRun {
    double seconds = -1;  // -1: the agent could not be started or waited for
    long peakRssKiB = 0;
    int exitStatus = -1;  // the exit code, or 128 + the signal that ended it
};

struct Launcher {
    pid_t pid = -1;
    int requests = -1;
    int replies = -1;
};

// Forks the launcher of `agent --once` in cwd (its output thrown away), under an address-space
// limit of addressSpaceBytes when that is above 0, so that a runaway shape cannot take the
// machine's memory. pid is -1 when the launcher cannot be started.
Launcher startLauncher(const std::string& agent, const std::string& cwd,
                       long long addressSpaceBytes = 0);

// One run through the launcher; seconds is -1 when it failed.
AgentRun launchAgent(const Launcher& launcher);

// Ends the launcher and reaps it.
void stopLauncher(Launcher& launcher);

}  // namespace bench
