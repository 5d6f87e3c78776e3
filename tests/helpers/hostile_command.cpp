/* The commands that once outran the time limit, as a program the tests run under the runner:
 *   hostile_command leader-exits PIDFILE  the main thread exits while a second thread sleeps,
 *                                         so /proc shows the process as a zombie ("Z") while
 *                                         it still runs
 *   hostile_command storm N PIDFILE       N processes that end on SIGTERM
 *   hostile_command storm-ignoring-term N PIDFILE
 *                                         N processes that ignore SIGTERM
 * Each writes the pid of its first process to PIDFILE once it runs (the leader once its second
 * thread runs). */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

/* N processes, all children of the first, that wait for ever: with ignoring, they take no
 * notice of SIGTERM; without, they end on it, as workers do, so each must be sent it. */
int storm(long size, bool ignoring, const char* pidFile) {
    if (size < 1) return 2;
    if (ignoring) signal(SIGTERM, SIG_IGN);
    writePid(pidFile);
    for (long i = 1; i < size; ++i) {
        pid_t child = fork();
        if (child <= 0) break;
    }
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "leader-exits") == 0) return leaderExits(argv[2]);
    bool ignoring = argc == 4 && strcmp(argv[1], "storm-ignoring-term") == 0;
    if (ignoring || (argc == 4 && strcmp(argv[1], "storm") == 0)) {
        return storm(atol(argv[2]), ignoring, argv[3]);
    }
    fprintf(stderr,
            "usage: hostile_command leader-exits PIDFILE | storm[-ignoring-term] N PIDFILE\n");
    return 2;
}
