/*
 * A forked launcher process sleeps on one pipe until a request byte arrives, then forks, waits for
 * one agent run and sends the AgentRun struct back as raw bytes on a second pipe. Calls go start,
 * launch as often as needed, stop, with each launch blocking until its reply.
 */
#include "agent_launcher.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace bench {

namespace {

AgentRun runAgentOnce(const std::string& agent, const std::string& cwd,
                      long long addressSpaceBytes) {
    AgentRun run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // Set after the fork, so the limit binds the agent across exec but not the launcher.
        if (addressSpaceBytes > 0) {
            rlimit limit{static_cast<rlim_t>(addressSpaceBytes),
                         static_cast<rlim_t>(addressSpaceBytes)};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
        }
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execl(agent.c_str(), agent.c_str(), "--once", static_cast<char*>(nullptr));
        // A failed exec therefore comes back as a timed run with exit status 127.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakRssKiB = usage.ru_maxrss;
    // An agent killed by SIGKILL (9) gives 137.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace

Launcher startLauncher(const std::string& agent, const std::string& cwd,
                       long long addressSpaceBytes) {
    int toLauncher[2], fromLauncher[2];
    Launcher launcher;
    if (pipe(toLauncher) != 0 || pipe(fromLauncher) != 0) return launcher;
    launcher.pid = fork();
    if (launcher.pid == 0) {
        // While the launcher held this write end, its read could never see end of file.
        close(toLauncher[1]);
        close(fromLauncher[0]);
        char request;
        while (read(toLauncher[0], &request, 1) == 1) {
            AgentRun run = runAgentOnce(agent, cwd, addressSpaceBytes);
            if (write(fromLauncher[1], &run, sizeof run) != sizeof run) break;
        }
        _exit(0);
    }
    close(toLauncher[0]);
    // Lets launchAgent's read return 0 if the launcher dies, instead of blocking.
    close(fromLauncher[1]);
    launcher.requests = toLauncher[1];
    launcher.replies = fromLauncher[0];
    return launcher;
}

AgentRun launchAgent(const Launcher& launcher) {
    AgentRun run;
    char request = 'r';
    if (write(launcher.requests, &request, 1) != 1 ||
        read(launcher.replies, &run, sizeof run) != sizeof run) {
        return AgentRun();
    }
    return run;
}

void stopLauncher(Launcher& launcher) {
    // Must precede waitpid: this end of file is what ends the launcher's loop.
    close(launcher.requests);
    close(launcher.replies);
    waitpid(launcher.pid, nullptr, 0);
}

}  // namespace bench
