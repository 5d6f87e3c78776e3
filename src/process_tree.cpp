// The keeper runs in a child forked from a process that may have threads, so until it exits
// it keeps to async-signal-safe system calls: no allocation, no stdio, no locks. /proc is read
// with getdents64 and fixed buffers for that reason.
#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// How many descendants one look at /proc signals; more are found by the next look.
constexpr size_t kMaxTracked = 4096;

// How long the keeper goes on killing after the grace time before it leaves what is left
// (a process stuck in the kernel) to init.
constexpr int kKillSeconds = 5;

// How often runShellTree's caller looks around while the command runs.
constexpr int kWaitingLookMillis = 100;

// The pause between two looks at a tree that is being stopped.
constexpr long kLookIntervalNanos = 20L * 1000 * 1000;

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec secondsFromNow(int seconds) {
    timespec at = monotonicNow();
    at.tv_sec += seconds;
    return at;
}

// The time left until deadline; false when it has passed.
bool timeLeft(const timespec& deadline, timespec& left) {
    timespec now = monotonicNow();
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    return left.tv_sec > 0 || (left.tv_sec == 0 && left.tv_nsec > 0);
}

void pauseBriefly() {
    timespec interval{0, kLookIntervalNanos};
    nanosleep(&interval, nullptr);
}

// The pid a /proc entry names; 0 for the entries that are no process.
pid_t pidOfName(const char* name) {
    pid_t pid = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

// The parent of a living process from its /proc/<pid>/stat line; 0 when the process is gone or
// is a zombie (which has no children left and takes no signal). The command name may hold any
// character, ")" too, but every field after it is a number or the state letter, so the last
// ")" of the line ends the name.
pid_t livingParentOf(const char* name) {
    char path[64] = "/proc/";
    size_t length = std::strlen(name);
    if (length > sizeof(path) - 12) return 0;
    std::memcpy(path + 6, name, length);
    std::memcpy(path + 6 + length, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char line[512];
    ssize_t got;
    do {
        got = read(fd, line, sizeof(line) - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return 0;
    line[got] = '\0';
    char* paren = std::strrchr(line, ')');
    if (!paren || paren[1] != ' ' || paren[2] == '\0' || paren[3] != ' ') return 0;
    if (paren[2] == 'Z' || paren[2] == 'X' || paren[2] == 'x') return 0;
    pid_t parent = 0;
    for (const char* c = paren + 4; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
    return parent;
}

bool holds(const pid_t* pids, size_t count, pid_t pid) {
    for (size_t i = 0; i < count; ++i) {
        if (pids[i] == pid) return true;
    }
    return false;
}

// Sends sig to every living process descended from root, found by parent in /proc, and
// returns how many there were. A child may have a lower pid than its parent (pids wrap), so
// the look repeats until a pass finds no one new.
size_t signalDescendants(pid_t root, int sig) {
    pid_t found[kMaxTracked];
    size_t count = 0;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    for (bool grew = true; grew && count < kMaxTracked;) {
        grew = false;
        lseek(proc, 0, SEEK_SET);
        alignas(dirent64) char entries[8192];
        ssize_t got;
        while ((got = getdents64(proc, entries, sizeof(entries))) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                pid_t pid = pidOfName(entry->d_name);
                if (pid == 0 || count == kMaxTracked || holds(found, count, pid)) continue;
                pid_t parent = livingParentOf(entry->d_name);
                if (parent == 0 || (parent != root && !holds(found, count, parent))) continue;
                found[count++] = pid;
                kill(pid, sig);
                grew = true;
            }
        }
    }
    close(proc);
    return count;
}

// Reaps every child that has ended, the adopted ones too; notes the shell's status.
void reapEnded(pid_t shell, int& status, bool& shellEnded) {
    int reaped;
    pid_t pid;
    while ((pid = waitpid(-1, &reaped, WNOHANG)) > 0) {
        if (pid == shell) {
            status = reaped;
            shellEnded = true;
        }
    }
}

// Stops every process below the keeper: SIGTERM, a grace time to end, then SIGKILL until none
// is left; then reaps them all.
void stopTree(pid_t shell, int graceSeconds, int& status, bool& shellEnded) {
    pid_t self = getpid();
    size_t living = signalDescendants(self, SIGTERM);
    timespec left{};
    for (timespec graceEnd = secondsFromNow(graceSeconds); living > 0 && timeLeft(graceEnd, left);
         living = signalDescendants(self, 0)) {
        reapEnded(shell, status, shellEnded);
        pauseBriefly();
    }
    for (timespec killEnd = secondsFromNow(kKillSeconds); living > 0 && timeLeft(killEnd, left);
         living = signalDescendants(self, SIGKILL)) {
        reapEnded(shell, status, shellEnded);
        pauseBriefly();
    }
    if (living > 0) {
        reapEnded(shell, status, shellEnded);
        return;
    }
    // Nothing below is alive: what is left are zombies, and each wait returns at once.
    int reaped;
    pid_t pid;
    while ((pid = waitpid(-1, &reaped, 0)) > 0 || errno == EINTR) {
        if (pid == shell) {
            status = reaped;
            shellEnded = true;
        }
    }
}

// What the agent needs to give the shell back its own signal state.
struct AgentSignals {
    sigset_t mask;
    struct sigaction interrupt;
    struct sigaction quit;
};

[[noreturn]] void runKeeper(const char* command, int limitSeconds, int graceSeconds, int report,
                            const AgentSignals& agent) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // SIGCHLD is taken with sigtimedwait: blocked, so one that comes before the wait waits.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGCHLD, &byDefault, nullptr);
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childEnded, nullptr);

    int outcome[2] = {-1, 0};
    pid_t shell = fork();
    if (shell == 0) {
        sigprocmask(SIG_SETMASK, &agent.mask, nullptr);
        sigaction(SIGINT, &agent.interrupt, nullptr);
        sigaction(SIGQUIT, &agent.quit, nullptr);
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (shell > 0) {
        setpgid(shell, shell);
        bool shellEnded = false;
        const bool limited = limitSeconds > 0;
        timespec deadline = limited ? secondsFromNow(limitSeconds) : timespec{};
        timespec left{};
        for (;;) {
            reapEnded(shell, outcome[0], shellEnded);
            if (shellEnded || (limited && !timeLeft(deadline, left))) break;
            sigtimedwait(&childEnded, nullptr, limited ? &left : nullptr);
        }
        if (!shellEnded) {
            outcome[1] = 1;
            stopTree(shell, graceSeconds, outcome[0], shellEnded);
        }
    }
    const char* bytes = reinterpret_cast<const char*>(outcome);
    for (size_t sent = 0; sent < sizeof(outcome);) {
        ssize_t wrote = write(report, bytes + sent, sizeof(outcome) - sent);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        sent += static_cast<size_t>(wrote);
    }
    _exit(0);
}

}  // namespace

TreeOutcome runShellTree(const std::string& command, int limitSeconds, int graceSeconds,
                         const std::function<void()>& whileWaiting) {
    TreeOutcome result;
    // Our own buffered output would otherwise appear after the command's.
    std::fflush(stdout);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        result.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }

    // As system() does: the agent ignores the terminal's interrupt and quit while it waits.
    AgentSignals agent{};
    pthread_sigmask(SIG_SETMASK, nullptr, &agent.mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, nullptr, &agent.interrupt);
    // A handler of the agent's own (the stop) keeps SIGINT: the stop waits for the command.
    if (agent.interrupt.sa_handler == SIG_DFL) sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGQUIT, &ignore, &agent.quit);

    pid_t keeper = fork();
    if (keeper == 0) {
        close(pipeEnds[0]);
        runKeeper(command.c_str(), limitSeconds, graceSeconds, pipeEnds[1], agent);
    }
    int forkError = errno;
    close(pipeEnds[1]);
    if (keeper < 0) {
        result.error = std::string("cannot start a process: ") + std::strerror(forkError);
    } else {
        int outcome[2] = {-1, 0};
        char* bytes = reinterpret_cast<char*>(outcome);
        size_t got = 0;
        while (got < sizeof(outcome)) {
            pollfd ready{pipeEnds[0], POLLIN, 0};
            whileWaiting();
            if (poll(&ready, 1, kWaitingLookMillis) <= 0) continue;
            ssize_t read_ = read(pipeEnds[0], bytes + got, sizeof(outcome) - got);
            if (read_ < 0 && errno == EINTR) continue;
            if (read_ <= 0) break;
            got += static_cast<size_t>(read_);
        }
        int keeperStatus;
        while (waitpid(keeper, &keeperStatus, 0) < 0 && errno == EINTR) {
        }
        if (got == sizeof(outcome)) {
            result.status = outcome[0];
            result.timedOut = outcome[1] != 0;
        } else {
            result.error = "the process that watched the command ended before it reported";
        }
    }
    close(pipeEnds[0]);
    sigaction(SIGINT, &agent.interrupt, nullptr);
    sigaction(SIGQUIT, &agent.quit, nullptr);
    return result;
}
