// Remote actions. Everything the server asks this host to run passes through runCommand and its
// guard; the only other shell calls are the fixed Imunify360 probes of an unblock request.
#include "remote_actions.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.h"

namespace {

// The one place a shell is started; returns the raw wait status of system(), undecoded.
// Kept apart so that a time limit on commands can later be put in here alone.
int runShell(const std::string& command) {
    // Our own buffered output would otherwise appear after the command's.
    std::fflush(stdout);
    return std::system(command.c_str());
}

// The characters that chain, redirect or substitute commands in the shell.
bool isForbiddenChar(char c) {
    switch (c) {
        case ';': case '&': case '|': case '>': case '<':
        case '`': case '$': case '(': case ')':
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

bool runCommand(const std::string& command, bool debug) {
    if (!isCommandAllowed(command)) {
        logMessage("ERROR", "Blocked unsafe command: " + command, debug);
        return false;
    }
    logMessage("INFO", "Executing command: " + command, debug);
    int status = runShell(command);
    if (status == 0) {
        logMessage("INFO", "Command succeeded: " + command, debug);
        return true;
    }
    logMessage("ERROR", "Command failed (" + std::to_string(status) + "): " + command, debug);
    return false;
}

void fetchExecutionTargets(const std::string&, const std::string&, bool) {}
void handleExecutionTargets(const std::string&, bool, const CommandRunner&) {}
void fetchPendingUnblocks(const std::string&, const std::string&, bool) {}
void handlePendingUnblocks(const std::string&, bool, const UnblockHandler&) {}
bool isValidIpAddress(const std::string&) { return false; }
std::string shellQuote(const std::string& word) { return word; }
void processUnblockRequest(const std::string&, const std::string&, std::int64_t,
                           const std::string&, bool) {}
