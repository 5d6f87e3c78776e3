// The command runner: the guard through which every server-originated shell command passes,
// and the one road from the agent to a shell, with the optional per-command time limit.
#include "command_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command_cgroup.h"
#include "log.h"
#include "process_tree.h"
#include "stop_request.h"

namespace {

// How long a command stopped at its time limit has to end after SIGTERM before SIGKILL.
constexpr int kKillGraceSeconds = 5;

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

// The blanks that end a word for the shell on a line of its own.
bool isWordSeparator(char c) { return c == ' ' || c == '\t'; }

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that the shell takes literally in a word: no quote, escape, glob, tilde,
// brace or assignment can make it run something other than what the guard read.
bool isProgramChar(char c) {
    return isAsciiAlphanumeric(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '/';
}

// The characters of a service or unit name; no slash, so it stays inside /etc/init.d.
bool isServiceNameChar(char c) {
    return isAsciiAlphanumeric(c) || c == '@' || c == '.' || c == '_' || c == ':' || c == '-';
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

// End of the word that starts at position at.
size_t wordEnd(const std::string& command, size_t at) {
    while (at < command.size() && !isWordSeparator(command[at])) ++at;
    return at;
}

// True when the program word [begin, end) has an empty, "." or ".." path segment: such a path
// leaves /scripts/ (or, relative, the directory whose name starts with a prefix). The empty
// segment before the slash of an absolute path is no segment.
bool hasEscapingSegment(const std::string& command, size_t begin, size_t end) {
    size_t segment = command[begin] == '/' ? begin + 1 : begin;
    for (size_t at = segment;; ++at) {
        if (at == end || command[at] == '/') {
            size_t length = at - segment;
            if (length == 0) return true;
            if (length <= 2 && command.compare(segment, length, "..", length) == 0) return true;
            if (at == end) return false;
            segment = at + 1;
        }
    }
}

// The word after a service program names a script in /etc/init.d: plain name characters and
// not "." or ".."; no further word at all is fine.
bool isSafeServiceName(const std::string& command, size_t at) {
    while (at < command.size() && isWordSeparator(command[at])) ++at;
    size_t end = wordEnd(command, at);
    for (size_t i = at; i < end; ++i) {
        if (!isServiceNameChar(command[i])) return false;
    }
    size_t length = end - at;
    return !(length >= 1 && length <= 2 && command.compare(at, length, "..", length) == 0);
}

bool isAllowedProgram(const std::string& command, size_t begin, size_t end,
                      const std::vector<std::string>& allowedPrograms) {
    if (allowedPrograms.empty()) return true;
    for (const std::string& program : allowedPrograms) {
        if (command.compare(begin, end - begin, program) == 0) return true;
    }
    return false;
}

// What systemctl and service may be asked once the operator lists them in allowed_commands:
// controlling a service. Anything more (link, enable, edit, set-property, --root, -H) would let
// the server install a unit of its own, which root then runs.
bool isServiceControlVerb(const std::string& command, size_t begin, size_t end) {
    for (const char* verb : {"start", "stop", "restart", "reload", "try-restart",
                             "reload-or-restart", "try-reload-or-restart", "is-active", "status"}) {
        if (command.compare(begin, end - begin, verb) == 0) return true;
    }
    return false;
}

// A unit or service named by its plain name: no path, no option word, not "." or "..".
bool isPlainUnitName(const std::string& command, size_t begin, size_t end) {
    if (begin == end || command[begin] == '-') return false;
    for (size_t i = begin; i < end; ++i) {
        if (!isServiceNameChar(command[i])) return false;
    }
    size_t length = end - begin;
    return !(length <= 2 && command.compare(begin, length, "..", length) == 0);
}

// "systemctl <verb> <unit>..." or "service <name> <verb>", with the verbs above.
bool isServiceControl(const std::string& command, size_t programEnd, bool systemctl) {
    size_t words = 0;
    for (size_t at = programEnd;;) {
        while (at < command.size() && isWordSeparator(command[at])) ++at;
        if (at == command.size()) break;
        size_t end = wordEnd(command, at);
        bool verbHere = systemctl ? words == 0 : words == 1;
        if (!systemctl && words >= 2) return false;
        bool fits =
            verbHere ? isServiceControlVerb(command, at, end) : isPlainUnitName(command, at, end);
        if (!fits) return false;
        ++words;
        at = end;
    }
    return words >= 2;
}

// Logs the shell's verdict on an admitted command and passes its status on.
int logOutcome(const std::string& command, int status, bool debug, CycleReport* report) {
    if (status == 0) {
        logMessage("INFO", "Command succeeded: " + command, debug);
    } else {
        logMessage("ERROR", "Command failed (" + std::to_string(status) + "): " + command, debug);
        if (report) ++report->counts.commandsFailed;
    }
    return status;
}

// Runs the command under the time limit, if one is set. At the limit the time-out is logged and
// the status is never 0: a stopped command neither succeeded nor found anything.
int runShellLogged(const std::string& command, bool debug, int timeoutSeconds, bool& timedOut) {
    timedOut = false;
    // A stop asked for while the command runs waits for it; the log says so when it is asked.
    // With or without a time limit the command runs under the keeper: system() would ignore
    // the SIGINT that asks for the stop.
    bool stopping = stopRequested();
    auto tellStop = [&] {
        if (stopping || !stopRequested()) return;
        stopping = true;
        logMessage("INFO", "Stopping after the command in progress: " + command, debug);
    };
    // A cgroup of its own where the agent has a delegated subtree, the keeper's walk of /proc
    // where it has not: either way the rest of the agent sees only the outcome.
    std::string problem;
    bool tellNow = false;
    std::string base = commandCgroupBase(problem, tellNow);
    if (tellNow) logMessage("WARNING", "Commands run without cgroups: " + problem, debug);
    CommandCgroup cgroup;
    if (!base.empty()) {
        cgroup = makeCommandCgroup(base, problem);
        if (cgroup.path.empty()) {
            logMessage("WARNING",
                       "Running the command without a cgroup (" + problem + "): " + command, debug);
        }
    }
    const int limit = std::max(timeoutSeconds, 0);
    TreeOutcome outcome = runShellTree(command, limit, kKillGraceSeconds, tellStop, cgroup.fd);
    if (!outcome.cgroupError.empty()) {
        logMessage("WARNING",
                   "Running the command without a cgroup (cannot move it into " + cgroup.path +
                       ": " + outcome.cgroupError + "): " + command,
                   debug);
        releaseCommandCgroup(cgroup);
        outcome = runShellTree(command, limit, kKillGraceSeconds, tellStop);
    }
    releaseCommandCgroup(cgroup);
    if (!outcome.error.empty()) {
        logMessage("ERROR", "Cannot run the command (" + outcome.error + "): " + command, debug);
    }
    int status = outcome.status;
    timedOut = outcome.timedOut;
    if (!timedOut) return status;
    logMessage("ERROR",
               "Command timed out after " + std::to_string(timeoutSeconds) + "s: " + command,
               debug);
    if (outcome.leftRunning > 0) {
        logMessage(
            "ERROR",
            "Command not stopped: " + std::to_string(outcome.leftRunning) +
                " of its processes still ran 5s after SIGKILL, left to the system: " + command,
            debug);
    }
    return status == 0 ? -1 : status;
}

}  // namespace

std::optional<int> runGuardedCommand(const std::string& command, bool debug,
                                     const CommandLimits& limits, CycleReport* report) {
    CycleCounters unrecorded;
    CycleCounters& counts = report ? report->counts : unrecorded;
    if (!isCommandAllowed(command, limits.allowedPrograms)) {
        logMessage("ERROR", "Blocked unsafe command: " + command, debug);
        ++counts.commandsBlocked;
        return std::nullopt;
    }
    logMessage("INFO", "Executing command: " + command, debug);
    ++counts.commandsRun;
    bool timedOut = false;
    int status = runShellLogged(command, debug, limits.timeoutSeconds, timedOut);
    if (timedOut) {
        ++counts.commandsFailed;
        return status;
    }
    return logOutcome(command, status, debug, report);
}

CommandRunner commandRunnerFor(const CommandLimits& limits, CycleReport* report) {
    return [limits, report](const std::string& command, bool debug) {
        std::optional<int> status = runGuardedCommand(command, debug, limits, report);
        return status && *status == 0;
    };
}

// Written out as plain rules rather than std::regex: libstdc++ matches recursively and runs
// out of stack on long commands, and the guard must judge a command of any length alike. Each
// rule looks at each character a bounded number of times.
bool isCommandAllowed(const std::string& command, const std::vector<std::string>& allowedPrograms) {
    for (char c : command) {
        if (isForbiddenChar(c)) return false;
    }
    size_t at = 0;
    while (at < command.size() && isLeadingSpace(command[at])) ++at;
    size_t prefix = allowedPrefixLength(command, at);
    if (prefix == 0) return false;
    // After the prefix the rest must stay on one line: no later line feed or carriage return.
    if (command.find_first_of("\n\r", at + prefix) != std::string::npos) return false;

    // The program is the whole first word, not only its prefix: "csf=1 sh" would run sh.
    size_t end = wordEnd(command, at);
    for (size_t i = at; i < end; ++i) {
        if (!isProgramChar(command[i])) return false;
    }
    if (hasEscapingSegment(command, at, end)) return false;
    bool service = command.compare(at, end - at, "service") == 0;
    if (service && !isSafeServiceName(command, end)) return false;
    if (!isAllowedProgram(command, at, end, allowedPrograms)) return false;
    // Listing them is the operator's choice of service control, not of all they can do.
    bool systemctl = command.compare(at, end - at, "systemctl") == 0;
    if (!allowedPrograms.empty() && (service || systemctl)) {
        return isServiceControl(command, end, systemctl);
    }
    return true;
}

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

int runProbe(const std::string& command, bool debug, int timeoutSeconds) {
    bool timedOut = false;
    return runShellLogged(command, debug, timeoutSeconds, timedOut);
}
