// One agent per configuration: the service, --once, --dry-run and --restore hold an exclusive
// lock named from the configuration's canonical path for as long as they run, so that a second
// one with the same configuration never acts beside the first.
#pragma once

#include <sys/types.h>

#include <string>

// Where the locks live: a directory only the agent's user (root) may write, created 0755 when
// missing (it is the status file's default directory too).
extern const char kAgentLockDirectory[];

// What takeAgentLock found.
struct AgentLock {
    enum class Kind { Held, Taken, Failed } kind = Kind::Failed;
    pid_t holder = 0;   // Taken: the pid of the agent that holds it (0 when it cannot be told)
    std::string error;  // Failed: why no lock could be taken
};

// Takes the lock for configPath in directory (kAgentLockDirectory outside the tests) and keeps
// it until the process ends (the descriptor is close-on-exec and the lock a POSIX one, so no
// command the agent runs holds it on). Neither the directory nor the lock file is used when it
// is a link, not ours, or writable by others.
AgentLock takeAgentLock(const std::string& configPath,
                        const std::string& directory = kAgentLockDirectory);

// Lets go of the lock taken by this process, if any (for tests that take it in process).
void releaseAgentLock();
