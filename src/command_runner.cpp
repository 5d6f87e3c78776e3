// The command runner: the guard through which every server-originated shell command passes,
// and the one road from the agent to a shell, with the optional per-command time limit.
#include "command_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "log.h"
#include "status.h"

namespace {

// Seconds a guarded command may run; 0 means no limit.
int commandTimeoutSeconds = 0;

// How long a command stopped at its time limit has to end after SIGTERM before SIGKILL.
constexpr int kKillGraceSeconds = 5;

// Without a time limit, every command: the raw wait status of system(), undecoded.
int runShell(const std::string& command) {
    // Our own buffered output would otherwise appear after the command's.
    std::fflush(stdout);
    return std::system(command.c_str());
}

// Waits up to timeoutMs for the child to end; true with its wait status when it did.
bool waitForChild(pid_t pid, int pidfd, int timeoutMs, int& status) {
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        // A signal the agent handles (SIGHUP) may cut the wait short; it goes on for what is
        // left of the limit, not for the whole limit again.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int polled;
        do {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            polled = poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        } while (polled < 0 && errno == EINTR);
        if (polled == 0) return false;
        return waitpid(pid, &status, 0) == pid;
    }
    // Without pidfds (old kernels), look every 20 ms.
    for (int waited = 0;; waited += 20) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
        if (waited >= timeoutMs) return false;
        usleep(20 * 1000);
    }
}

// Stops the process group led by the child: SIGTERM, and SIGKILL for whatever is left of the
// group after the grace time. The group counts, not the child alone: the shell may have
// started the real program as a child of its own, which may outlive it. Reaps the child into
// status.
void stopProcessGroup(pid_t pid, int& status) {
    kill(-pid, SIGTERM);
    bool reaped = false;
    for (int waited = 0; waited < kKillGraceSeconds * 1000; waited += 20) {
        if (!reaped) reaped = waitpid(pid, &status, WNOHANG) == pid;
        if (reaped && kill(-pid, 0) != 0) return;  // the whole group is gone
        usleep(20 * 1000);
    }
    kill(-pid, SIGKILL);
    if (!reaped) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Runs the command through /bin/sh -c as system() does, but in a process group of its own,
// so that at the time limit the shell and everything it started can be stopped together.
// Returns the raw wait status; timedOut tells whether the limit was reached.
int runShellWithLimit(const std::string& command, int limitSeconds, bool& timedOut) {
    timedOut = false;
    std::fflush(stdout);

    // As system() does: the agent ignores the terminal's interrupt and quit while it waits.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction oldInt {};
    struct sigaction oldQuit {};
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGQUIT, &ignore, &oldQuit);

    int status = -1;
    pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);  // also here: the group must exist before a kill can name it
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (!waitForChild(pid, pidfd, limitSeconds * 1000, status)) {
            timedOut = true;
            stopProcessGroup(pid, status);
        }
        if (pidfd >= 0) close(pidfd);
    }

    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    return status;
}

// The characters that chain, redirect or substitute commands in the shell.
bool isForbiddenChar(char c) {
    switch (c) {
        case ';':
        case '&':
        case '|':
        case '>':
        case '<':
        case '`':
        case '$':
        case '(':
        case ')':
            return true;
        default:
            return false;
    }
}

// The blanks that may stand before the program prefix (the "\s" of the C locale).
bool isLeadingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool startsWith(const std::string& text, size_t at, const char* prefix) {
    return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Length of the allowed program prefix at position at, or 0 when none stands there.
size_t allowedPrefixLength(const std::string& command, size_t at) {
    for (const char* fixed : {"csf", "systemctl", "service", "/scripts/"}) {
        if (startsWith(command, at, fixed)) return std::char_traits<char>::length(fixed);
    }
    if (startsWith(command, at, "imunify")) {
        size_t end = at + 7;
        while (end < command.size() && command[end] >= '0' && command[end] <= '9') ++end;
        if (startsWith(command, end, "-agent")) return end + 6 - at;
    }
    return 0;
}

// Logs the shell's verdict on an admitted command and passes its status on.
int logOutcome(const std::string& command, int status, bool debug) {
    if (status == 0) {
        logMessage("INFO", "Command succeeded: " + command, debug);
    } else {
        logMessage("ERROR", "Command failed (" + std::to_string(status) + "): " + command, debug);
        ++cycleCounters().commandsFailed;
    }
    return status;
}

}  // namespace

std::optional<int> runGuardedCommand(const std::string& command, bool debug) {
    if (!isCommandAllowed(command)) {
        logMessage("ERROR", "Blocked unsafe command: " + command, debug);
        ++cycleCounters().commandsBlocked;
        return std::nullopt;
    }
    logMessage("INFO", "Executing command: " + command, debug);
    ++cycleCounters().commandsRun;
    if (commandTimeoutSeconds > 0) {
        bool timedOut = false;
        int status = runShellWithLimit(command, commandTimeoutSeconds, timedOut);
        if (timedOut) {
            logMessage("ERROR",
                       "Command timed out after " + std::to_string(commandTimeoutSeconds) +
                           "s: " + command,
                       debug);
            ++cycleCounters().commandsFailed;
            return status == 0 ? -1 : status;  // stopped, so never a success
        }
        return logOutcome(command, status, debug);
    }
    return logOutcome(command, runShell(command), debug);
}

// Written out as plain rules rather than std::regex: libstdc++ matches recursively and runs
// out of stack on long commands, and the guard must judge a command of any length alike.
bool isCommandAllowed(const std::string& command) {
    for (char c : command) {
        if (isForbiddenChar(c)) return false;
    }
    size_t at = 0;
    while (at < command.size() && isLeadingSpace(command[at])) ++at;
    size_t prefix = allowedPrefixLength(command, at);
    if (prefix == 0) return false;
    // After the prefix the rest must stay on one line: no later line feed or carriage return.
    return command.find_first_of("\n\r", at + prefix) == std::string::npos;
}

void setCommandTimeout(int seconds) { commandTimeoutSeconds = seconds > 0 ? seconds : 0; }

int commandTimeout() { return commandTimeoutSeconds; }

bool runCommand(const std::string& command, bool debug) {
    std::optional<int> status = runGuardedCommand(command, debug);
    return status && *status == 0;
}

std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

int runProbe(const std::string& command) { return runShell(command); }
