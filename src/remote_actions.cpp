// Remote actions. Everything the server asks this host to run passes through runCommand and its
// guard; the only other shell calls are the fixed Imunify360 probes of an unblock request.
#include "remote_actions.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "log.h"
#include "server_api.h"

namespace {

// Seconds a guarded command may run; 0 means no limit.
int commandTimeout = 0;

// How long a command stopped at its time limit has to end after SIGTERM before SIGKILL.
constexpr int kKillGraceSeconds = 5;

// The fixed probes and, without a time limit, every command: the raw wait status of
// system(), undecoded.
int runShell(const std::string& command) {
    // Our own buffered output would otherwise appear after the command's.
    std::fflush(stdout);
    return std::system(command.c_str());
}

// Waits up to timeoutMs for the child to end; true with its wait status when it did.
bool waitForChild(pid_t pid, int pidfd, int timeoutMs, int& status) {
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled;
        do {
            polled = poll(&ready, 1, timeoutMs);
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

// The status a shell reports when it cannot find the program.
constexpr int kCommandNotFound = 127 << 8;

// Logs the shell's verdict on an admitted command and passes its status on.
int logOutcome(const std::string& command, int status, bool debug) {
    if (status == 0) {
        logMessage("INFO", "Command succeeded: " + command, debug);
    } else {
        logMessage("ERROR", "Command failed (" + std::to_string(status) + "): " + command, debug);
    }
    return status;
}

// runCommand with the raw status kept: none when the guard refused the command.
std::optional<int> runGuarded(const std::string& command, bool debug) {
    if (!isCommandAllowed(command)) {
        logMessage("ERROR", "Blocked unsafe command: " + command, debug);
        return std::nullopt;
    }
    logMessage("INFO", "Executing command: " + command, debug);
    if (commandTimeout > 0) {
        bool timedOut = false;
        int status = runShellWithLimit(command, commandTimeout, timedOut);
        if (timedOut) {
            logMessage(
                "ERROR",
                "Command timed out after " + std::to_string(commandTimeout) + "s: " + command,
                debug);
            return status == 0 ? -1 : status;  // stopped, so never a success
        }
        return logOutcome(command, status, debug);
    }
    return logOutcome(command, runShell(command), debug);
}

}  // namespace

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

void setCommandTimeout(int seconds) { commandTimeout = seconds > 0 ? seconds : 0; }

bool runCommand(const std::string& command, bool debug) {
    std::optional<int> status = runGuarded(command, debug);
    return status && *status == 0;
}

void handleExecutionTargets(const std::string& body, bool debug, const CommandRunner& run) {
    try {
        nlohmann::json document = nlohmann::json::parse(body);
        if (debug)
            logMessage("DEBUG", "Fetched execution targets JSON: " + document.dump(4), debug);

        auto executions = document.is_object() ? document.find("executions") : document.end();
        if (executions == document.end() || !executions->is_array()) {
            logMessage("WARNING", "Invalid or missing 'executions' field in API response", debug);
            return;
        }
        for (const auto& entry : *executions) {
            auto command = entry.is_object() ? entry.find("command") : entry.end();
            if (command == entry.end() || !command->is_string()) {
                logMessage("WARNING",
                           "Skipping malformed execution entry (missing or invalid 'command')",
                           debug);
                continue;
            }
            const std::string& text = command->get_ref<const std::string&>();
            logMessage("INFO", "Executing scheduled command: " + text, debug);
            run(text, debug);
        }
    } catch (const std::exception& e) {
        logMessage("ERROR", "JSON parsing error in fetchExecutionTargets: " + errorDescription(e),
                   debug);
    }
}

void fetchExecutionTargets(const std::string& server, const std::string& token, bool debug) {
    RequestResult result = getRequest(server, token, "/api/agent/execution-check", false);
    if (!result) {
        logMessage("ERROR", "Failed to fetch execution targets: No response from API", debug);
        return;
    }
    if (result->status != 200) {
        logMessage(
            "ERROR",
            "HTTP Error " + std::to_string(result->status) + " while fetching execution targets",
            debug);
        return;
    }
    handleExecutionTargets(result->body, debug, runCommand);
}

namespace {

// A request id as a signed 64-bit number: a fraction dropped, true and false as 1 and 0.
// None when the number lies outside that range; a value that is no number throws the JSON
// library's type error, which ends the stage.
std::optional<std::int64_t> readRequestId(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        case nlohmann::json::value_t::number_float: {
            // A double of magnitude 2^63 also stands for numbers just beyond the range, so
            // both limits are left out rather than confirm an id the server never sent.
            constexpr double kLimit = 9223372036854775808.0;  // 2^63
            double number = value.get<double>();
            if (!(number > -kLimit && number < kLimit)) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        default:
            return value.get<std::int64_t>();  // throws: type must be number
    }
}

}  // namespace

void handlePendingUnblocks(const std::string& body, bool debug, const UnblockHandler& carryOut) {
    try {
        nlohmann::json document = nlohmann::json::parse(body);
        if (debug) logMessage("DEBUG", "Fetched pending unblocks JSON: " + document.dump(4), debug);

        auto pending = document.is_object() ? document.find("pending_unblocks") : document.end();
        if (pending == document.end() || !pending->is_array()) {
            logMessage("WARNING", "Invalid or missing 'pending_unblocks' field in API response",
                       debug);
            return;
        }
        for (const auto& entry : *pending) {
            bool complete = entry.is_object() && entry.contains("id") && entry.contains("ip") &&
                            entry.contains("action");
            std::optional<std::int64_t> id;
            if (complete) id = readRequestId(entry.at("id"));
            if (!id) {
                logMessage("WARNING", "Skipping malformed unblock request entry", debug);
                continue;
            }
            std::string ip = entry.at("ip").get<std::string>();
            std::string action = entry.at("action").get<std::string>();
            if (action == "unblock") carryOut(*id, ip);
        }
    } catch (const std::exception& e) {
        logMessage("ERROR", "JSON parsing error in fetchPendingUnblocks: " + errorDescription(e),
                   debug);
    }
}

void fetchPendingUnblocks(const std::string& server, const std::string& token, bool debug) {
    RequestResult result = getRequest(server, token, "/api/blocklist/pending-unblocks", false);
    if (!result) {
        logMessage("ERROR", "Failed to fetch pending unblocks: No response from API", debug);
        return;
    }
    if (result->status != 200) {
        logMessage(
            "ERROR",
            "HTTP Error " + std::to_string(result->status) + " while fetching pending unblocks",
            debug);
        return;
    }
    handlePendingUnblocks(result->body, debug, [&](std::int64_t id, const std::string& ip) {
        processUnblockRequest(server, token, id, ip, debug);
    });
}

bool isValidIpAddress(const std::string& ip) {
    // inet_pton reads a C string: a NUL inside would hide whatever follows it.
    if (ip.find('\0') != std::string::npos) return false;
    size_t slash = ip.find('/');
    std::string address = ip.substr(0, slash);
    unsigned char buffer[sizeof(in6_addr)];
    int maxPrefix;
    if (inet_pton(AF_INET, address.c_str(), buffer) == 1) {
        maxPrefix = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
        maxPrefix = 128;
    } else {
        return false;
    }
    if (slash == std::string::npos) return true;

    std::string prefix = ip.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 3) return false;
    int length = 0;
    for (char c : prefix) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + (c - '0');
    }
    return length <= maxPrefix;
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

namespace {

// The compact confirmation body, members in the order the server reads them. Bytes that are
// not UTF-8 are replaced rather than thrown over, so any IP can be confirmed.
std::string confirmationBody(std::int64_t id, const std::string& ip, bool success) {
    std::string ipText =
        nlohmann::json(ip).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "{\"id\":" + std::to_string(id) + ",\"ip\":" + ipText +
           ",\"success\":" + (success ? "1" : "0") + "}";
}

// Clears the IP from CSF and Imunify360; false when neither tool was found on this host.
bool clearFromFirewalls(const std::string& ip, bool debug) {
    bool csfFound = false;
    for (const char* option : {"-tr", "-dr", "-ta"}) {
        std::optional<int> status = runGuarded("csf " + std::string(option) + " " + ip, debug);
        if (!status || *status != kCommandNotFound) csfFound = true;
    }
    logMessage("INFO", "Executed CSF commands for IP " + ip + " (proceeding with Imunify360 check)",
               debug);

    if (runShell("command -v imunify360-agent > /dev/null 2>&1") != 0) {
        logMessage("INFO", "Imunify360 not detected. Skipping Imunify360 unblock.", debug);
        if (!csfFound) logMessage("WARNING", "No firewall tool found to unblock IP " + ip, debug);
        return csfFound;
    }

    logMessage("INFO", "Imunify360 detected. Checking if IP is blocked...", debug);
    const std::string word = shellQuote(ip);
    auto listed = [&](const std::string& purpose) {
        return runShell("imunify360-agent ip-list local list --purpose " + purpose + " --by-ip " +
                        word + " | grep " + word) == 0;
    };
    if (listed("drop")) {
        runCommand("imunify360-agent ip-list local delete --purpose drop " + ip, debug);
        logMessage("INFO", "Removed IP " + ip + " from Imunify360 Blacklist", debug);
    }
    if (listed("captcha")) {
        runCommand("imunify360-agent ip-list local delete --purpose captcha " + ip, debug);
        logMessage("INFO", "Removed IP " + ip + " from Imunify360 Graylist", debug);
    }
    runCommand(
        "imunify360-agent ip-list local add --purpose white --comment \"Auto-unblocked\" " + ip,
        debug);
    logMessage("INFO", "Added IP " + ip + " to Imunify360 Whitelist to prevent re-blocking", debug);
    return true;
}

}  // namespace

void processUnblockRequest(const std::string& server, const std::string& token, std::int64_t id,
                           const std::string& ip, bool debug) {
    // The IP is pasted into shell commands; anything but an address could add words of its own.
    bool success = false;
    if (isValidIpAddress(ip)) {
        // The tools' exit statuses say little about failure; only a missing tool counts.
        success = clearFromFirewalls(ip, debug);
    } else {
        logMessage("ERROR",
                   "Refusing unblock request " + std::to_string(id) + ": invalid IP address: " + ip,
                   debug);
    }

    logMessage("INFO", "Proceeding with API confirmation for IP " + ip, debug);
    std::string body = confirmationBody(id, ip, success);
    if (debug) {
        logMessage("DEBUG", "Sending unblock confirmation for IP " + ip + " with JSON: " + body,
                   debug);
    }
    RequestResult result = postRequest(server, token, "/api/blocklist/unblock-confirm", body,
                                       "application/json", true);
    if (!result) {
        logMessage("ERROR",
                   "Failed to confirm unblock execution for " + ip + ". No response from API.",
                   debug);
    } else if (result->status == 200) {
        logMessage("INFO",
                   "Confirmed unblock execution for " + ip +
                       ". API Response: " + std::to_string(result->status),
                   debug);
    } else {
        logMessage("ERROR",
                   "API Error: " + std::to_string(result->status) +
                       " while confirming unblock for IP " + ip,
                   debug);
    }
}
