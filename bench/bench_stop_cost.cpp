// What stopping a command at its time limit costs the host while CROWD other processes run:
// a command that ignores SIGTERM, stopped at a 1 s limit with the 5 s grace, under the keeper's
// walk of /proc (no cgroup). Prints the stop's wall time and the CPU time of the keeper and the
// command, from getrusage of the children waited for; the crowd is this program's own children,
// ended and reaped after the measurement. Run through scripts/bench-stop-cost.sh.
//   bench_stop_cost CROWD
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "process_tree.h"

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double childrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void endCrowd(const std::vector<pid_t>& crowd) {
    for (pid_t pid : crowd) kill(pid, SIGKILL);
    for (pid_t pid : crowd) waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    long size = argc == 2 ? std::atol(argv[1]) : -1;
    if (size < 0 || size > 30000) {
        std::fprintf(stderr, "usage: bench_stop_cost CROWD   (0 to 30000 other processes)\n");
        return 2;
    }
    std::vector<pid_t> crowd;
    for (long i = 0; i < size; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;) pause();
        }
        if (pid < 0) {
            std::perror("bench_stop_cost: fork");
            endCrowd(crowd);
            return 1;
        }
        crowd.push_back(pid);
    }
    double cpuBefore = childrenCpu();
    auto start = std::chrono::steady_clock::now();
    TreeOutcome outcome =
        runShellTree("trap '' TERM; while :; do sleep 1; done", 1, 5, [] {});
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = childrenCpu() - cpuBefore;
    endCrowd(crowd);
    if (!outcome.timedOut || outcome.leftRunning != 0 || !outcome.error.empty()) {
        std::fprintf(stderr, "bench_stop_cost: the stop did not go as it should (%s)\n",
                     outcome.error.c_str());
        return 1;
    }
    std::printf("crowd %ld: stop %.2f s wall, %.3f s cpu\n", size, wall, cpu);
    return 0;
}
