/*
 * Starts programs and forked pieces of the test run, and turns their wait statuses into one
 * integer. startProcess returns with the child still to be reaped, so its caller must collect it,
 * for instance with waitOrKill, which polls until the timeout before it kills. runInChild forks
 * and waits by itself. Both waits report through exitStatusOf.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/harness.h"

namespace testing_support {

pid_t startProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const std::string& outPath, const std::string& errPath) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // A test process that dies (a crash, a signal) must not leave a child holding port 443 in
    // a namespace nobody can reach any more.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent pid shows that
    // it died before that.
    if (getppid() != parent) _exit(127);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The group id becomes the child's pid, which lets waitOrKill reach its descendants through
    // kill(-pid).
    setpgid(0, 0);
    execv(program.c_str(), argv.data());
    _exit(127);
}

int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

int waitOrKill(pid_t pid, int timeoutMs) {
    int status = 0;
    bool done = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!done) {
        kill(-pid, SIGKILL);
        // Reaches the child even if it has not got to setpgid yet, when no group has its pid.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return exitStatusOf(status);
}

int runInChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return exitStatusOf(status);
}

bool processEnded(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may hold ')' itself, so the state letter is
    // looked for after the last one.
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
}

}  // namespace testing_support
