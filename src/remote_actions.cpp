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
#include <vector>

#include "command_runner.h"
#include "json_limits.h"
#include "log.h"
#include "server_api.h"
#include "stage_request.h"
#include "stop_request.h"

// A list of commands or of unblock requests has no reason to be large: an answer of the size
// other answers may have is refused before any of it is held.
const size_t kSmallAnswerLimit = 8u << 20;

namespace {

// What the stages read of a "<name>": [ ... ] list as it streams past: the last member of that
// name decides, as it would in a document; entries that are no object are only counted.
struct ListEvents : JsonEvents {
    explicit ListEvents(const char* name) : name(name) {}

    void value(int depth, nlohmann::json&& scalar) override {
        if (depth == 1 && listNext) foundList(false);
        if (depth == 2 && inList) ++skipped;
        if (depth == 3 && inEntry) entryMember(std::move(scalar));
        if (depth == 1) listNext = false;
    }
    void key(int depth, std::string& member) override {
        if (depth == 1) listNext = member == name;
        if (depth == 3 && inEntry) memberName = member;
    }
    void open(int depth, bool object) override {
        if (depth == 1 && listNext) {
            foundList(!object);
            inList = !object;
        }
        if (depth == 2 && inList) {
            inEntry = object;
            if (object)
                startEntry();
            else
                ++skipped;
        }
        // A container as a member's value: only its type matters to the stage.
        if (depth == 3 && inEntry) {
            entryMember(nlohmann::json(object ? nlohmann::json::value_t::object
                                              : nlohmann::json::value_t::array));
        }
        if (depth == 1) listNext = false;
    }
    void close(int depth) override {
        if (depth == 1) inList = false;
        if (depth == 2 && inEntry) {
            inEntry = false;
            if (endEntry(skipped))
                skipped = 0;
            else
                ++skipped;
        }
    }

    void foundList(bool isArray) {
        present = isArray;
        skipped = 0;
        clearEntries();
    }

    // A new entry object opens.
    virtual void startEntry() = 0;
    // A member of the current entry, memberName its name.
    virtual void entryMember(nlohmann::json&& value) = 0;
    // The entry closes; false when it is malformed and only counts among the skipped.
    virtual bool endEntry(size_t skippedBefore) = 0;
    virtual void clearEntries() = 0;

    const char* name;
    bool present = false;  // the last member of that name is an array
    size_t skipped = 0;    // malformed entries since the last one kept
    std::string memberName;
    bool listNext = false, inList = false, inEntry = false;
};

struct ScheduledCommand {
    size_t malformedBefore;
    std::string command;
};

struct ExecutionEvents : ListEvents {
    ExecutionEvents() : ListEvents("executions") {}

    void startEntry() override { command.reset(); }
    void entryMember(nlohmann::json&& value) override {
        if (memberName != "command") return;
        if (value.is_string()) {
            command = std::move(value.get_ref<std::string&>());
        } else {
            command.reset();
        }
    }
    bool endEntry(size_t skippedBefore) override {
        if (!command) return false;
        commands.push_back({skippedBefore, std::move(*command)});
        return true;
    }
    void clearEntries() override { commands.clear(); }

    std::optional<std::string> command;
    std::vector<ScheduledCommand> commands;
};

// One complete unblock request: its three members as the answer gave them (a container as an
// empty one of its type).
struct UnblockEntry {
    size_t malformedBefore = 0;
    nlohmann::json id, ip, action;
};

struct UnblockEvents : ListEvents {
    UnblockEvents() : ListEvents("pending_unblocks") {}

    void startEntry() override { entry = {}, seen = 0; }
    void entryMember(nlohmann::json&& value) override {
        if (memberName == "id") entry.id = std::move(value), seen |= 1;
        if (memberName == "ip") entry.ip = std::move(value), seen |= 2;
        if (memberName == "action") entry.action = std::move(value), seen |= 4;
    }
    bool endEntry(size_t skippedBefore) override {
        if (seen != 7) return false;
        entry.malformedBefore = skippedBefore;
        entries.push_back(std::move(entry));
        return true;
    }
    void clearEntries() override { entries.clear(); }

    UnblockEntry entry;
    int seen = 0;
    std::vector<UnblockEntry> entries;
};

void warnTimes(size_t count, const char* text, bool debug) {
    for (size_t i = 0; i < count; ++i) logMessage("WARNING", text, debug);
}

}  // namespace

void handleExecutionTargets(const std::string& body, bool debug, const CommandRunner& run,
                            CycleReport* report) {
    const char kMalformed[] = "Skipping malformed execution entry (missing or invalid 'command')";
    try {
        // The echo is the indented document: only an operator's debug run pays for building it.
        if (debug)
            logDump("DEBUG", "Fetched execution targets JSON: ", parseJsonDocument(body), debug);
        ExecutionEvents list;
        streamJsonDocument(body, list);
        if (!list.present) {
            logMessage("WARNING", "Invalid or missing 'executions' field in API response", debug);
            noteStageFailure(report, "no 'executions' list in the answer");
            return;
        }
        for (const ScheduledCommand& entry : list.commands) {
            warnTimes(entry.malformedBefore, kMalformed, debug);
            // The server counts the list as delivered: what a stop leaves out is told, not lost.
            if (stopRequested()) {
                logMessage("WARNING", "Not run, the agent is stopping: " + entry.command, debug);
                continue;
            }
            logMessage("INFO", "Executing scheduled command: " + entry.command, debug);
            run(entry.command, debug);
        }
        warnTimes(list.skipped, kMalformed, debug);
    } catch (const std::exception& e) {
        logMessage("ERROR", "JSON parsing error in fetchExecutionTargets: " + errorDescription(e),
                   debug);
        noteStageFailure(report, "the answer is no valid JSON");
    }
}

void fetchExecutionTargets(const std::string& server, const std::string& token, bool debug,
                           const CommandRunner& run, CycleReport* report) {
    const char kPath[] = "/api/agent/execution-check";
    std::optional<std::string> body =
        signedStageAnswer(kPath, AnswerUse::ActOnce,
                          getRequest(server, token, kPath, debug, "", {}, kSmallAnswerLimit),
                          {"Failed to fetch execution targets: No response from API",
                           "HTTP Error {status} while fetching execution targets",
                           "no response from the server", "HTTP {status}"},
                          debug, report);
    if (body) handleExecutionTargets(*body, debug, run, report);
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

bool handlePendingUnblocks(const std::string& body, bool debug, const UnblockHandler& carryOut,
                           CycleReport* report) {
    const char kMalformed[] = "Skipping malformed unblock request entry";
    bool usable = false;
    try {
        if (debug)
            logDump("DEBUG", "Fetched pending unblocks JSON: ", parseJsonDocument(body), debug);
        UnblockEvents list;
        streamJsonDocument(body, list);
        if (!list.present) {
            logMessage("WARNING", "Invalid or missing 'pending_unblocks' field in API response",
                       debug);
            noteStageFailure(report, "no 'pending_unblocks' list in the answer");
            return false;
        }
        usable = true;
        for (const UnblockEntry& entry : list.entries) {
            warnTimes(entry.malformedBefore, kMalformed, debug);
            std::optional<std::int64_t> id = readRequestId(entry.id);
            if (!id) {
                logMessage("WARNING", kMalformed, debug);
                continue;
            }
            std::string ip = entry.ip.get<std::string>();
            std::string action = entry.action.get<std::string>();
            // Unconfirmed, the rest stay pending at the server for the agent's next start.
            if (stopRequested()) break;
            if (action == "unblock") carryOut(*id, ip);
        }
        warnTimes(list.skipped, kMalformed, debug);
    } catch (const std::exception& e) {
        logMessage("ERROR", "JSON parsing error in fetchPendingUnblocks: " + errorDescription(e),
                   debug);
        noteStageFailure(report, "the answer is no valid JSON");
    }
    return usable;
}

void fetchPendingUnblocks(const std::string& server, const std::string& token, bool debug,
                          const CommandLimits& limits, CycleReport* report) {
    const char kPath[] = "/api/blocklist/pending-unblocks";
    std::optional<std::string> body =
        signedStageAnswer(kPath, AnswerUse::ActOnce,
                          getRequest(server, token, kPath, debug, "", {}, kSmallAnswerLimit),
                          {"Failed to fetch pending unblocks: No response from API",
                           "HTTP Error {status} while fetching pending unblocks",
                           "no response from the server", "HTTP {status}"},
                          debug, report);
    if (!body) return;
    handlePendingUnblocks(
        *body, debug,
        [&](std::int64_t id, const std::string& ip) {
            processUnblockRequest(server, token, id, ip, debug, limits, report);
        },
        report);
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
bool clearFromFirewalls(const std::string& ip, bool debug, const CommandLimits& limits,
                        CycleReport* report) {
    const UnblockCommands commands = unblockCommandsFor(ip);
    bool csfFound = false;
    for (const std::string& command : commands.csf) {
        std::optional<int> status = runGuardedCommand(command, debug, limits, report);
        if (status && *status != kCommandNotFound) csfFound = true;
    }
    logMessage("INFO", "Executed CSF commands for IP " + ip + " (proceeding with Imunify360 check)",
               debug);

    if (runProbe(commands.imunifyProbe, debug, limits.timeoutSeconds) != 0) {
        logMessage("INFO", "Imunify360 not detected. Skipping Imunify360 unblock.", debug);
        if (!csfFound) logMessage("WARNING", "No firewall tool found to unblock IP " + ip, debug);
        return csfFound;
    }

    logMessage("INFO", "Imunify360 detected. Checking if IP is blocked...", debug);
    if (runProbe(commands.dropProbe, debug, limits.timeoutSeconds) == 0) {
        runGuardedCommand(commands.dropDelete, debug, limits, report);
        logMessage("INFO", "Removed IP " + ip + " from Imunify360 Blacklist", debug);
    }
    if (runProbe(commands.captchaProbe, debug, limits.timeoutSeconds) == 0) {
        runGuardedCommand(commands.captchaDelete, debug, limits, report);
        logMessage("INFO", "Removed IP " + ip + " from Imunify360 Graylist", debug);
    }
    std::optional<int> added = runGuardedCommand(commands.whitelistAdd, debug, limits, report);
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
                           const std::string& ip, bool debug, const CommandLimits& limits,
                           CycleReport* report) {
    // The IP is pasted into shell commands; anything but an address could add words of its own.
    bool success = false;
    if (isValidIpAddress(ip)) {
        // The tools' exit statuses say little about failure; only a missing tool counts.
        success = clearFromFirewalls(ip, debug, limits, report);
        if (success && report) ++report->counts.unblocksDone;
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
                    debug, report)) {
        logMessage("INFO", "Confirmed unblock execution for " + ip + ". API Response: 200", debug);
    }
}
