// The keeper runs in a child forked from a process that may have threads, so until it exits
// it keeps to async-signal-safe system calls: no allocation, no stdio, no locks. /proc is read
// with getdents64 and fixed buffers for that reason.
#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// How long the keeper goes on killing after the grace time before it gives up on what is left
// (a process stuck in the kernel), reports it and leaves it to init.
constexpr int kKillSeconds = 5;

// How long the keeper reaps what the stop left before it reports: the zombies go at once.
constexpr int kReapSeconds = 1;

// How often runShellTree's caller looks around while the command runs.
constexpr int kWaitingLookMillis = 100;

// The pause between two looks at a tree that is being stopped.
constexpr long kLookIntervalNanos = 20L * 1000 * 1000;

// The kernel's highest pid on 64-bit systems (PID_MAX_LIMIT): one bit per pid marks who
// belongs to the command, so the walk has no count a fork storm can outgrow.
constexpr size_t kPidLimit = 4 * 1024 * 1024;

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
        if (*c < '0' || *c > '9' || pid > static_cast<pid_t>(kPidLimit)) return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid < static_cast<pid_t>(kPidLimit) ? pid : 0;
}

// Reads up to size - 1 bytes of the file name in the directory dirFd, NUL-terminated; the
// count, or -1.
ssize_t readSmall(int dirFd, const char* name, char* buffer, size_t size) {
    int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t got;
    do {
        got = read(fd, buffer, size - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got >= 0) buffer[got] = '\0';
    return got;
}

// The parent of a living process from its stat line in /proc (open as proc); 0 when the
// process is gone or only a zombie (which has no children left and takes no signal). A leader
// whose own thread has exited shows "Z" while its other threads run: it lives on as long as
// its thread group counts more than the leader (num_threads, field 20). The command name may
// hold any character, ")" too, but every field after it is a number or the state letter, so
// the last ")" of the line ends the name.
pid_t livingParentOf(int proc, const char* name) {
    char path[32];
    size_t length = std::strlen(name);
    if (length > sizeof(path) - 6) return 0;
    std::memcpy(path, name, length);
    std::memcpy(path + length, "/stat", 6);
    char line[1024];
    if (readSmall(proc, path, line, sizeof(line)) <= 0) return 0;
    char* paren = std::strrchr(line, ')');
    if (!paren || paren[1] != ' ' || paren[2] == '\0' || paren[3] != ' ') return 0;
    char state = paren[2];
    if (state == 'X' || state == 'x') return 0;
    pid_t parent = 0;
    const char* c = paren + 4;
    for (; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
    if (state != 'Z') return parent;
    // From the parent (field 4) on to num_threads (field 20).
    for (int field = 4; field < 20 && *c; ++c) {
        if (*c == ' ') ++field;
    }
    long threads = 0;
    for (; *c >= '0' && *c <= '9'; ++c) threads = threads * 10 + (*c - '0');
    return threads > 1 ? parent : 0;
}

bool marked(const unsigned char* members, pid_t pid) {
    return (members[static_cast<size_t>(pid) / 8] >> (pid % 8)) & 1;
}

void mark(unsigned char* members, pid_t pid) {
    members[static_cast<size_t>(pid) / 8] |= static_cast<unsigned char>(1u << (pid % 8));
}

// Where the keeper finds the command's processes when it stops them.
struct Tree {
    pid_t keeper = 0;
    pid_t shell = 0;
    int proc = -1;                     // the real /proc, opened before the command started
    int cgroup = -1;                   // the command's cgroup, when it has one
    unsigned char* members = nullptr;  // kPidLimit bits, for the walk of /proc
};

// Sends sig to every living process descended from the keeper, found by parent in /proc, and
// returns how many there were. A child may have a lower pid than its parent (pids wrap), so
// the look repeats until a pass finds no one new. Without /proc (it could not be opened as
// proc) only the shell and its process group are within reach.
long signalDescendants(Tree& tree, int sig) {
    if (tree.proc < 0 || !tree.members) {
        long living = kill(tree.shell, 0) == 0 || kill(-tree.shell, 0) == 0 ? 1 : 0;
        kill(-tree.shell, sig);
        kill(tree.shell, sig);
        return living;
    }
    long count = 0;
    pid_t highest = 0;
    for (bool grew = true; grew;) {
        grew = false;
        lseek(tree.proc, 0, SEEK_SET);
        alignas(dirent64) char entries[8192];
        ssize_t got;
        while ((got = getdents64(tree.proc, entries, sizeof(entries))) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                pid_t pid = pidOfName(entry->d_name);
                if (pid == 0 || marked(tree.members, pid)) continue;
                pid_t parent = livingParentOf(tree.proc, entry->d_name);
                if (parent <= 0 || parent >= static_cast<pid_t>(kPidLimit)) continue;
                if (parent != tree.keeper && !marked(tree.members, parent)) continue;
                mark(tree.members, pid);
                if (pid > highest) highest = pid;
                ++count;
                kill(pid, sig);
                grew = true;
            }
        }
    }
    std::memset(tree.members, 0, static_cast<size_t>(highest) / 8 + 1);
    return count;
}

// Sends sig to every process listed in the cgroup's cgroup.procs and returns how many there
// were.
long signalCgroup(int cgroup, int sig) {
    int fd = openat(cgroup, "cgroup.procs", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    long count = 0;
    pid_t pid = 0;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof(chunk))) > 0 || (got < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] >= '0' && chunk[i] <= '9') {
                pid = pid * 10 + (chunk[i] - '0');
            } else if (pid > 0) {
                kill(pid, sig);
                ++count;
                pid = 0;
            }
        }
    }
    if (pid > 0) {
        kill(pid, sig);
        ++count;
    }
    close(fd);
    return count;
}

// True while the cgroup (or one below it) holds a process; a cgroup.events that cannot be read
// counts as populated, so the stop goes on until its bound.
bool cgroupPopulated(int cgroup) {
    char events[512];
    if (readSmall(cgroup, "cgroup.events", events, sizeof(events)) <= 0) return true;
    return std::strstr(events, "populated 1") != nullptr;
}

void killCgroup(int cgroup) {
    int fd = openat(cgroup, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t wrote;
    do {
        wrote = write(fd, "1", 1);
    } while (wrote < 0 && errno == EINTR);
    close(fd);
}

// How many of the command's processes live: the cgroup's, or those the walk finds.
long livingMembers(Tree& tree, int sig) {
    if (tree.cgroup < 0) return signalDescendants(tree, sig);
    if (!cgroupPopulated(tree.cgroup)) return 0;
    long listed = signalCgroup(tree.cgroup, sig);
    return listed > 0 ? listed : 1;
}

// Reaps every child that has ended, the adopted ones too; notes the shell's status. False
// once the keeper has no child left.
bool reapEnded(pid_t shell, int& status, bool& shellEnded) {
    int reaped;
    pid_t pid;
    while ((pid = waitpid(-1, &reaped, WNOHANG)) > 0) {
        if (pid == shell) {
            status = reaped;
            shellEnded = true;
        }
    }
    return !(pid < 0 && errno == ECHILD);
}

// Stops every process of the command: SIGTERM, a grace time to end, then SIGSTOP and SIGKILL
// (in a cgroup: cgroup.kill) until none is left or kKillSeconds have passed; then reaps them all.
// Returns how many were still alive when it gave up.
long stopTree(Tree& tree, int graceSeconds, int& status, bool& shellEnded) {
    if (tree.cgroup < 0 && tree.proc >= 0) {
        void* bits = mmap(nullptr, kPidLimit / 8, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        tree.members = bits == MAP_FAILED ? nullptr : static_cast<unsigned char*>(bits);
    }
    long living = livingMembers(tree, SIGTERM);
    timespec left{};
    // While the command ends by itself no walk is needed: the keeper is a subreaper, so every
    // process of the command is a descendant of one of its children as long as it lives, and a
    // keeper without a child has nothing left to stop. A walk of /proc, 50 times a second on a
    // host of thousands of processes, would cost a core for the whole grace time.
    for (timespec graceEnd = secondsFromNow(graceSeconds); living > 0 && timeLeft(graceEnd, left);) {
        bool childLeft = reapEnded(tree.shell, status, shellEnded);
        if (tree.cgroup >= 0) {
            living = cgroupPopulated(tree.cgroup) ? 1 : 0;
        } else if (!childLeft) {
            living = 0;
        }
        if (living > 0) pauseBriefly();
    }
    for (timespec killEnd = secondsFromNow(kKillSeconds); living > 0 && timeLeft(killEnd, left);) {
        if (tree.cgroup >= 0) {
            killCgroup(tree.cgroup);
        } else {
            // Stopped first, so that none of them forks a replacement for one killed before it.
            signalDescendants(tree, SIGSTOP);
        }
        living = livingMembers(tree, SIGKILL);
        // The killed end within moments; once the keeper has no child, no walk need confirm it.
        if (!reapEnded(tree.shell, status, shellEnded) && tree.cgroup < 0) living = 0;
        if (living > 0) {
            pauseBriefly();
            if (!reapEnded(tree.shell, status, shellEnded) && tree.cgroup < 0) living = 0;
        }
    }
    // What is left are zombies (each wait returns at once) or, when the stop gave up, processes
    // that init takes over once the keeper exits.
    for (timespec reapEnd = secondsFromNow(kReapSeconds);
         reapEnded(tree.shell, status, shellEnded) && living == 0 && timeLeft(reapEnd, left);) {
        pauseBriefly();
    }
    if (tree.members) munmap(tree.members, kPidLimit / 8);
    tree.members = nullptr;
    return living;
}

// What the agent needs to give the shell back its own signal state.
struct AgentSignals {
    sigset_t mask;
    struct sigaction interrupt;
    struct sigaction quit;
};

[[noreturn]] void runKeeper(const char* command, int limitSeconds, int graceSeconds, int report,
                            const AgentSignals& agent, int cgroup) {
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

    Tree tree;
    tree.keeper = getpid();
    tree.cgroup = cgroup;
    if (cgroup < 0) {
        // Opened before the command can mount anything over /proc; what is not the proc file
        // system (one mounted over it by an earlier command) cannot show the tree.
        tree.proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct statfs fs {};
        if (tree.proc >= 0 && (fstatfs(tree.proc, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)) {
            close(tree.proc);
            tree.proc = -1;
        }
    }
    // The shell tells through this pipe why it could not enter its cgroup; an exec closes it.
    int entered[2] = {-1, -1};
    if (cgroup >= 0 && pipe2(entered, O_CLOEXEC) != 0) entered[0] = entered[1] = -1;

    // The shell's wait status, whether the limit stopped it, how many processes the stop left,
    // the errno of a cgroup the shell could not enter.
    int outcome[4] = {-1, 0, 0, 0};
    pid_t shell = fork();
    if (shell == 0) {
        if (cgroup >= 0) {
            int procs = openat(cgroup, "cgroup.procs", O_WRONLY | O_CLOEXEC);
            if (procs < 0 || write(procs, "0", 1) != 1 || entered[1] < 0) {
                int error = errno != 0 ? errno : EIO;
                if (entered[1] >= 0) {
                    ssize_t ignored = write(entered[1], &error, sizeof(error));
                    (void)ignored;
                }
                _exit(127);
            }
            close(procs);
        }
        sigprocmask(SIG_SETMASK, &agent.mask, nullptr);
        sigaction(SIGINT, &agent.interrupt, nullptr);
        sigaction(SIGQUIT, &agent.quit, nullptr);
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (entered[1] >= 0) close(entered[1]);
    if (shell > 0 && entered[0] >= 0) {
        int error = 0;
        ssize_t got;
        do {
            got = read(entered[0], &error, sizeof(error));
        } while (got < 0 && errno == EINTR);
        if (got == sizeof(error)) outcome[3] = error;
    }
    if (entered[0] >= 0) close(entered[0]);
    if (shell > 0 && outcome[3] != 0) {
        int reaped;
        while (waitpid(shell, &reaped, 0) < 0 && errno == EINTR) {
        }
    } else if (shell > 0) {
        tree.shell = shell;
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
            long left_ = stopTree(tree, graceSeconds, outcome[0], shellEnded);
            outcome[2] = static_cast<int>(left_ > 1000000 ? 1000000 : left_);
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
                         const std::function<void()>& whileWaiting, int cgroupFd) {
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
        runKeeper(command.c_str(), limitSeconds, graceSeconds, pipeEnds[1], agent, cgroupFd);
    }
    int forkError = errno;
    close(pipeEnds[1]);
    if (keeper < 0) {
        result.error = std::string("cannot start a process: ") + std::strerror(forkError);
    } else {
        int outcome[4] = {-1, 0, 0, 0};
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
            result.leftRunning = outcome[2];
            if (outcome[3] != 0) result.cgroupError = std::strerror(outcome[3]);
        } else {
            result.error = "the process that watched the command ended before it reported";
        }
    }
    close(pipeEnds[0]);
    sigaction(SIGINT, &agent.interrupt, nullptr);
    sigaction(SIGQUIT, &agent.quit, nullptr);
    return result;
}
