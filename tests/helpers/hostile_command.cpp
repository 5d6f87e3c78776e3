/* The commands that once outran the time limit, as a program the tests run under the runner:
 *   hostile_command leader-exits PIDFILE  the main thread exits while a second thread sleeps,
 *                                         so /proc shows the process as a zombie ("Z") while
 *                                         it still runs
 *   hostile_command storm N PIDFILE       N processes that ignore SIGTERM and fork
 *                                         replacements for the ones that die
 * Each writes the pid of its first process to PIDFILE once everything is started. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

void writePid(const char* path) {
    char tmp[4096];
    snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    FILE* out = fopen(tmp, "w");
    if (!out) exit(2);
    fprintf(out, "%d\n", static_cast<int>(getpid()));
    fclose(out);
    rename(tmp, path);
}

void* sleepForever(void*) {
    for (;;) pause();
    return nullptr;
}

int leaderExits(const char* pidFile) {
    signal(SIGTERM, SIG_IGN);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, sleepForever, nullptr) != 0) return 2;
    writePid(pidFile);
    pthread_exit(nullptr);
}

/* The storm keeps a table of its members' pids, one slot each: every member looks at a slot
 * every 50 ms and forks a replacement for a member that died, so the storm refills what a
 * killer takes unless it takes all at once. A process that finds no free slot exits, so the
 * storm never grows past its size. */
struct Storm {
    long size;
    std::atomic<pid_t>* slots;
};

/* Takes the first free slot for the calling process; false when all are taken. */
bool claimSlot(const Storm& storm, long from) {
    const pid_t self = getpid();
    for (long i = 0; i < storm.size; ++i) {
        pid_t none = 0;
        if (storm.slots[(from + i) % storm.size].compare_exchange_strong(none, self)) return true;
    }
    return false;
}

[[noreturn]] void member(const Storm& storm, long at, const char* pidFile, pid_t first) {
    signal(SIGCHLD, SIG_IGN); /* children are reaped by the kernel */
    bool told = false;
    for (long look = at;; look = (look + 7919) % storm.size) {
        pid_t held = storm.slots[look].load();
        if (held == 0 || (kill(held, 0) != 0 && errno == ESRCH)) {
            if (held != 0) storm.slots[look].compare_exchange_strong(held, 0);
            pid_t child = fork();
            if (child == 0) {
                if (!claimSlot(storm, look)) _exit(0);
                continue;
            }
        }
        if (getpid() == first && !told) {
            long taken = 0;
            for (long i = 0; i < storm.size; ++i) taken += storm.slots[i].load() != 0;
            if (taken == storm.size) {
                writePid(pidFile);
                told = true;
            }
        }
        usleep(50000);
    }
}

int storm(long size, const char* pidFile) {
    if (size < 1) return 2;
    signal(SIGTERM, SIG_IGN);
    void* shared = mmap(nullptr, sizeof(std::atomic<pid_t>) * static_cast<size_t>(size),
                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 2;
    Storm storm{size, static_cast<std::atomic<pid_t>*>(shared)};
    for (long i = 0; i < size; ++i) new (&storm.slots[i]) std::atomic<pid_t>(0);
    claimSlot(storm, 0);
    const pid_t first = getpid();
    for (long i = 1; i < size; ++i) {
        pid_t child = fork();
        if (child < 0) break;
        if (child == 0) {
            if (!claimSlot(storm, i)) _exit(0);
            member(storm, i, pidFile, first);
        }
    }
    member(storm, 0, pidFile, first);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "leader-exits") == 0) return leaderExits(argv[2]);
    if (argc == 4 && strcmp(argv[1], "storm") == 0) return storm(atol(argv[2]), argv[3]);
    fprintf(stderr, "usage: hostile_command leader-exits PIDFILE | storm N PIDFILE\n");
    return 2;
}
