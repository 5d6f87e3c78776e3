// Remote actions: the scheduled executions and the pending IP unblocks. Everything the server
// asks this host to run goes to the command runner; the only unguarded shell calls are the
// fixed Imunify360 probes of an unblock request, which the runner also starts.
#include "remote_actions.h"

#include <arpa/inet.h>

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "command_runner.h"
#include "json_limits.h"
#include "log.h"
#include "server_api.h"
#include "stage_request.h"
#include "status.h"
#include "stop_request.h"

void handleExecutionTargets(const std::string& body, bool debug, const CommandRunner& run) {
    try {
        nlohmann::json document = parseJsonDocument(body);
        if (debug) logDump("DEBUG", "Fetched execution targets JSON: ", document, debug);

        auto executions = document.is_object() ? document.find("executions") : document.end();
        if (executions == document.end() || !executions->is_array()) {
            logMessage("WARNING", "Invalid or missing 'executions' field in API response", debug);
            noteStageFailure("no 'executions' list in the answer");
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
            // The server counts the list as delivered: what a stop leaves out is told, not lost.
            if (stopRequested()) {
                logMessage("WARNING", "Not run, the agent is stopping: " + text, debug);
                continue;
            }
            logMessage("INFO", "Executing scheduled command: " + text, debug);
            run(text, debug);
        }
    } catch (const std::exception& e) {
        logMessage("ERROR", "JSON parsing error in fetchExecutionTargets: " + errorDescription(e),
                   debug);
        noteStageFailure("the answer is no valid JSON");
    }
}

void fetchExecutionTargets(const std::string& server, const std::string& token, bool debug) {
    std::optional<std::string> body =
        stageAnswer(getRequest(server, token, "/api/agent/execution-check", debug),
                    {"Failed to fetch execution targets: No response from API",
                     "HTTP Error {status} while fetching execution targets",
                     "no response from the server", "HTTP {status}"},
                    debug);
    if (body) handleExecutionTargets(*body, debug, runCommand);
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
        nlohmann::json document = parseJsonDocument(body);
        if (debug) logDump("DEBUG", "Fetched pending unblocks JSON: ", document, debug);

        auto pending = document.is_object() ? document.find("pending_unblocks") : document.end();
        if (pending == document.end() || !pending->is_array()) {
            logMessage("WARNING", "Invalid or missing 'pending_unblocks' field in API response",
                       debug);
            noteStageFailure("no 'pending_unblocks' list in the answer");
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
            // Unconfirmed, the rest stay pending at the server for the agent's next start.
            if (stopRequested()) break;
            if (action == "unblock") carryOut(*id, ip);
        }
    } catch (const std::exception& e) {
        logMessage("ERROR", "JSON parsing error in fetchPendingUnblocks: " + errorDescription(e),
                   debug);
        noteStageFailure("the answer is no valid JSON");
    }
}

void fetchPendingUnblocks(const std::string& server, const std::string& token, bool debug) {
    std::optional<std::string> body =
        stageAnswer(getRequest(server, token, "/api/blocklist/pending-unblocks", debug),
                    {"Failed to fetch pending unblocks: No response from API",
                     "HTTP Error {status} while fetching pending unblocks",
                     "no response from the server", "HTTP {status}"},
                    debug);
    if (!body) return;
    handlePendingUnblocks(*body, debug, [&](std::int64_t id, const std::string& ip) {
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

namespace {

// The compact confirmation body, members in the order the server reads them. Bytes that are
// not UTF-8 are replaced rather than thrown over, so any IP can be confirmed.
std::string confirmationBody(std::int64_t id, const std::string& ip, bool success) {
    std::string ipText =
        nlohmann::json(ip).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "{\"id\":" + std::to_string(id) + ",\"ip\":" + ipText +
           ",\"success\":" + (success ? "1" : "0") + "}";
}

// Clears the IP from CSF and Imunify360; false when neither tool was found on this host, or
// allowed_commands lets none of them run. The probes are the agent's own and run regardless.
bool clearFromFirewalls(const std::string& ip, bool debug) {
    const UnblockCommands commands = unblockCommandsFor(ip);
    bool csfFound = false;
    for (const std::string& command : commands.csf) {
        std::optional<int> status = runGuardedCommand(command, debug);
        if (status && *status != kCommandNotFound) csfFound = true;
    }
    logMessage("INFO", "Executed CSF commands for IP " + ip + " (proceeding with Imunify360 check)",
               debug);

    if (runProbe(commands.imunifyProbe, debug) != 0) {
        logMessage("INFO", "Imunify360 not detected. Skipping Imunify360 unblock.", debug);
        if (!csfFound) logMessage("WARNING", "No firewall tool found to unblock IP " + ip, debug);
        return csfFound;
    }

    logMessage("INFO", "Imunify360 detected. Checking if IP is blocked...", debug);
    if (runProbe(commands.dropProbe, debug) == 0) {
        runCommand(commands.dropDelete, debug);
        logMessage("INFO", "Removed IP " + ip + " from Imunify360 Blacklist", debug);
    }
    if (runProbe(commands.captchaProbe, debug) == 0) {
        runCommand(commands.captchaDelete, debug);
        logMessage("INFO", "Removed IP " + ip + " from Imunify360 Graylist", debug);
    }
    std::optional<int> added = runGuardedCommand(commands.whitelistAdd, debug);
    logMessage("INFO", "Added IP " + ip + " to Imunify360 Whitelist to prevent re-blocking", debug);
    return csfFound || added.has_value();
}

}  // namespace

UnblockCommands unblockCommandsFor(const std::string& ip) {
    UnblockCommands commands;
    for (const char* option : {"-tr", "-dr", "-ta"}) {
        commands.csf.push_back("csf " + std::string(option) + " " + ip);
    }
    commands.imunifyProbe = "command -v imunify360-agent > /dev/null 2>&1";
    const std::string word = shellQuote(ip);
    auto listed = [&](const std::string& purpose) {
        return "imunify360-agent ip-list local list --purpose " + purpose + " --by-ip " + word +
               " | grep " + word;
    };
    commands.dropProbe = listed("drop");
    commands.dropDelete = "imunify360-agent ip-list local delete --purpose drop " + ip;
    commands.captchaProbe = listed("captcha");
    commands.captchaDelete = "imunify360-agent ip-list local delete --purpose captcha " + ip;
    commands.whitelistAdd =
        "imunify360-agent ip-list local add --purpose white --comment \"Auto-unblocked\" " + ip;
    return commands;
}

void processUnblockRequest(const std::string& server, const std::string& token, std::int64_t id,
                           const std::string& ip, bool debug) {
    // The IP is pasted into shell commands; anything but an address could add words of its own.
    bool success = false;
    if (isValidIpAddress(ip)) {
        // The tools' exit statuses say little about failure; only a missing tool counts.
        success = clearFromFirewalls(ip, debug);
        if (success) ++cycleCounters().unblocksDone;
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
                                       "application/json", debug);
    if (stageAnswer(std::move(result),
                    {"Failed to confirm unblock execution for " + ip + ". No response from API.",
                     "API Error: {status} while confirming unblock for IP " + ip,
                     "no response to the confirmation for " + ip,
                     "HTTP {status} to the confirmation for " + ip},
                    debug)) {
        logMessage("INFO", "Confirmed unblock execution for " + ip + ". API Response: 200", debug);
    }
}
