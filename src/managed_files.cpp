// Managed configuration files. The server holds the reference copies; the agent only sends
// paths and only ever receives content, and it never trusts a path or a shape it is handed.
// Each update document is planned first (what every entry would do, decided once), and the
// backups, the writes and the dry run all act on that plan.
#include "managed_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "backups.h"
#include "command_runner.h"
#include "file_io.h"
#include "file_writer.h"
#include "json_limits.h"
#include "log.h"
#include "server_api.h"
#include "stage_request.h"

using nlohmann::json;

namespace {

const char kGetUpdatesPath[] = "/api/agent/get-updates";
// Entries planned at a time: each may hold a descriptor of its file (and of its directory)
// until the batch is done, so a batch takes at most half of the descriptors the process may
// open, less a reserve for the writer's directories, the log and the store. One backup batch
// (one sync) per plan batch: with 10,000 changed files, 256-entry batches made the stage with
// backups 1.8 times as slow as one batch.
const size_t kMinPlanBatch = 256;
const size_t kMaxPlanBatch = 16384;
const rlim_t kReservedDescriptors = 256;

size_t planBatchSize() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMaxPlanBatch;
    }
    rlim_t room = limit.rlim_cur > kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors : 0;
    return std::clamp<size_t>(static_cast<size_t>(room / 2), kMinPlanBatch, kMaxPlanBatch);
}

// The parse error line of an update response, which carries managed content: neither the start
// of the body nor the token the parser quotes back ("last read: ...") is shown, only where the
// error is and how long the body was.
void logUpdateParseError(const std::exception& error, const std::string& body, bool debug) {
    std::string what = errorDescription(error);
    size_t quoted = what.find("; last read: ");
    if (quoted != std::string::npos) what.erase(quoted);
    logMessage(
        "ERROR",
        "JSON parsing error: " + what + " | Response: <" + std::to_string(body.size()) + " bytes>",
        debug);
}

// The update response as it may be shown: managed files can hold passwords and keys, so every
// "content" string of the "configs" entries is replaced by its size.
json withContentSizesOnly(const json& updates) {
    json shown = updates;
    if (!shown.is_object()) return shown;
    auto configs = shown.find("configs");
    if (configs == shown.end() || !(configs->is_array() || configs->is_object())) return shown;
    for (json& entry : *configs) {
        if (!entry.is_object()) continue;
        auto content = entry.find("content");
        if (content != entry.end() && content->is_string()) {
            *content =
                "<" + std::to_string(content->get_ref<const std::string&>().size()) + " bytes>";
        }
    }
    return shown;
}

// The update answer as the stage reads it, built from the stream with only what the stage
// looks at: "configs" (the last of that name) with, in each entry object, its four members (a
// container among them as an empty one of its type, which is all its type error needs). Of
// anything else only the shape that the stage's checks see is kept: one null member or
// element for a document that has others, so that it still is no empty one.
struct UpdateReader : JsonEvents {
    void value(int depth, json&& scalar) override { place(depth, std::move(scalar)); }
    void key(int depth, std::string& name) override {
        if (depth == 1) topKey = name;
        if (depth == 2) entryKey = name;
        if (depth == 3) memberKey = name;
    }
    void open(int depth, bool object) override {
        place(depth, json(object ? json::value_t::object : json::value_t::array));
    }
    void close(int) override {}

    bool kept(int depth) const {
        if (depth <= 1) return true;
        if (!inConfigs) return false;
        if (depth == 2) return true;
        return depth == 3 && entry && entry->is_object() &&
               (memberKey == "target_path" || memberKey == "content" || memberKey == "hash" ||
                memberKey == "post_update_command");
    }

    void place(int depth, json&& value) {
        if (depth == 1) inConfigs = false;
        if (!kept(depth)) return;
        if (depth == 0) {
            document = std::move(value);
            return;
        }
        if (depth == 1) {
            if (document.is_object() && topKey == "configs") {
                configs = &(document["configs"] = std::move(value));
                entries = 0;
                inConfigs = configs->is_structured();
            } else if (document.size() == (document.contains("configs") ? 1 : 0)) {
                // The first member or element other than "configs", as a null.
                if (document.is_object())
                    document.emplace(topKey, nullptr);
                else
                    document.push_back(nullptr);
            }
            return;
        }
        if (depth == 2) {
            // Past the cap the entries are only counted: the answer is refused whole.
            if (++entries > maxTrackedFiles()) {
                if (entries == maxTrackedFiles() + 1) *configs = json(configs->type());
                entry = nullptr;
                return;
            }
            entry = configs->is_object() ? &((*configs)[entryKey] = std::move(value))
                                         : &(configs->emplace_back(std::move(value)));
            return;
        }
        (*entry)[memberKey] = std::move(value);
    }

    json document;
    json* configs = nullptr;
    json* entry = nullptr;
    bool inConfigs = false;
    size_t entries = 0;  // of the last "configs"
    std::string topKey, entryKey, memberKey;
};

// The post-update command of an entry, "" for none; a command that is no string is kept as
// the error the stage ends with once it would collect it.
void takeCommand(const json& entry, PlannedUpdate& planned) {
    auto command = entry.find("post_update_command");
    if (command == entry.end() || command->is_null()) return;
    try {
        planned.command = command->get<std::string>();
    } catch (...) {
        planned.commandError = std::current_exception();
    }
}

// Plans one entry that has its three members as strings; false, with nothing planned, when it
// names a file written since the writes last went in place.
bool planEntry(UpdatePlanner& planner, const json& entry, PlannedUpdate& planned) {
    if (planned.path.empty() || planned.content->empty()) {
        planned.verdict = UpdateVerdict::Empty;
        return true;
    }
    std::string reason;
    bool resolved = resolveTarget(planned.path, planner.parent, planned.target, reason);
    if (resolved && planner.pending.count({planned.target.key, planned.target.name})) {
        releaseResolved(planned.target);
        return false;
    }
    if (resolved && planned.target.exists) {
        planned.fileFd = openResolvedFile(planned.target);
        if (planned.fileFd < 0) {
            resolved = false;
            reason = systemError(errno);
        }
    }
    // The fingerprint of what the write would replace: the file the resolution found; where
    // it found none that may be written, what the path names as the server sees it.
    if (planned.fileFd >= 0) {
        planned.currentHash = hashDescriptor(planned.fileFd);
    } else if (!resolved) {
        planned.currentHash = hashFile(planned.path);
    }
    if (planned.currentHash == planned.hash) {
        planned.verdict = UpdateVerdict::Unchanged;
    } else if (liesOutsideManagedPaths(planned.path, planned.target, planner.managed)) {
        planned.verdict = UpdateVerdict::Refused;
        planned.reason = "outside managed_paths";
    } else {
        planned.verdict = resolved ? UpdateVerdict::Write : UpdateVerdict::Failed;
        planned.reason = reason;
        takeCommand(entry, planned);
    }
    if (planned.verdict != UpdateVerdict::Write) {
        closeFd(planned.fileFd);
        releaseResolved(planned.target);
    } else {
        planner.pending.insert({planned.target.key, planned.target.name});
    }
    return true;
}

// Keeps, in one batch, the current content of every file the batch would replace, read through
// the plan's descriptors: only a file that passed managed_paths, the link rule and the
// regular-file check is ever copied. path -> the SHA-1 kept, or the cause of the failure.
void backUpBatch(WriteGroup& group, const BackupSettings& settings,
                 const std::vector<PlannedUpdate>& batch, std::map<size_t, KeepResult>& kept) {
    if (settings.dir.empty()) return;
    std::vector<KeepRequest> requests;
    std::vector<size_t> indexes;
    for (size_t i = 0; i < batch.size(); ++i) {
        const PlannedUpdate& planned = batch[i];
        if (planned.verdict != UpdateVerdict::Write || planned.fileFd < 0) continue;
        requests.push_back({planned.path, planned.fileFd, planned.hash, planned.currentHash});
        indexes.push_back(i);
    }
    // The kept files ride the writes' one flush.
    int store = -1;
    std::vector<KeepResult> results = keepOpenFiles(settings, requests, &store);
    if (store >= 0) syncWithGroup(group, store);
    for (size_t i = 0; i < indexes.size(); ++i) kept[indexes[i]] = results[i];
}

void commitAndCount(WriteGroup& group, CycleCounters& counts) {
    commitGroup(group);
    counts.filesUpdated += group.updated;
    counts.filesFailed += group.failed;
    group.updated = group.failed = 0;
}

// Acts on one planned batch: its log lines in entry order, its writes into the group, its
// commands into commands. Rethrows a command's type error where the stage would meet it.
void actOnBatch(WriteGroup& group, std::vector<PlannedUpdate>& batch,
                std::set<std::string>& commands, CycleCounters& counts,
                const BackupSettings& backups) {
    std::map<size_t, KeepResult> kept;
    backUpBatch(group, backups, batch, kept);
    for (size_t i = 0; i < batch.size(); ++i) {
        PlannedUpdate& planned = batch[i];
        if (planned.verdict == UpdateVerdict::Invalid) {
            logInOrder(group, "WARNING",
                       "Skipping invalid config update. Missing required fields.");
            continue;
        }
        if (planned.verdict == UpdateVerdict::Empty) {
            logInOrder(group, "WARNING", "Skipping config update with empty path or content.");
            continue;
        }
        logInOrder(group, "DEBUG", "Checking file: " + planned.path);
        logInOrder(group, "DEBUG", "Current Hash: " + planned.currentHash);
        logInOrder(group, "DEBUG", "New Hash: " + planned.hash);
        if (planned.verdict == UpdateVerdict::Unchanged) {
            logInOrder(group, "INFO",
                       "No changes detected for " + planned.path + ". Skipping update.");
            continue;
        }
        if (planned.verdict == UpdateVerdict::Refused) {
            logInOrder(group, "ERROR", "Refusing to write " + planned.path + ": " + planned.reason);
            ++counts.filesFailed;
            continue;
        }
        std::string keptAs;
        auto backup = kept.find(i);
        if (backup != kept.end()) {
            if (!backup->second.ok) {
                // A file whose content could not be kept is left as it is in this cycle.
                logInOrder(group, "ERROR",
                           "Failed to back up " + planned.path + ": " + backup->second.error +
                               ". Not replacing it in this cycle.");
                continue;
            }
            keptAs = backup->second.sha1;
            if (backup->second.tooLarge) {
                logInOrder(group, "WARNING", notKeptWarning(planned.path, backup->second.tooLarge));
            }
        }
        std::string reason = planned.reason;
        if (planned.verdict == UpdateVerdict::Failed ||
            !prepareReplacement(group, planned.target, planned.path, *planned.content, nullptr,
                                reason)) {
            logInOrder(group, "ERROR", "Failed to write to " + planned.path + ": " + reason);
            ++counts.filesFailed;
        } else {
            group.writes.back().keptAs = keptAs;
        }
        closeFd(planned.fileFd);
        releaseResolved(planned.target);
        // Collected whether or not the write succeeded: the command belongs to the entry.
        if (planned.commandError) std::rethrow_exception(planned.commandError);
        if (!planned.command.empty()) commands.insert(planned.command);
        if (groupIsFull(group)) commitAndCount(group, counts);
    }
}

}  // namespace

PlannedUpdate::PlannedUpdate(PlannedUpdate&& other) noexcept
    : verdict(other.verdict),
      path(std::move(other.path)),
      content(other.content),
      hash(std::move(other.hash)),
      currentHash(std::move(other.currentHash)),
      reason(std::move(other.reason)),
      target(std::move(other.target)),
      fileFd(other.fileFd),
      command(std::move(other.command)),
      commandError(std::move(other.commandError)) {
    other.fileFd = -1;
    other.target.directory = -1;
    other.target.borrowed = false;
}

PlannedUpdate::~PlannedUpdate() {
    closeFd(fileFd);
    releaseResolved(target);
}

UpdatePlanner startPlanning(const json& configs, const std::vector<std::string>& managedPaths) {
    UpdatePlanner planner;
    // Iterating a json value walks an array's elements, an object's member values in name
    // order, and a lone value once.
    planner.at = configs.begin();
    planner.end = configs.end();
    planner.managed = resolveManagedDirectories(managedPaths);
    planner.batchSize = planBatchSize();
    return planner;
}

std::vector<PlannedUpdate> planNextUpdates(UpdatePlanner& planner) {
    std::vector<PlannedUpdate> batch;
    if (planner.repeatAhead) planner.pending.clear();
    planner.repeatAhead = false;
    while (planner.at != planner.end && !planner.stop && batch.size() < planner.batchSize) {
        const json& entry = *planner.at;
        PlannedUpdate planned;
        if (!entry.is_object() || !entry.contains("target_path") || !entry.contains("content") ||
            !entry.contains("hash")) {
            batch.push_back(std::move(planned));
            ++planner.at;
            continue;
        }
        try {
            // A member that is no string raises the type error; the stage ends at this entry
            // before anything of it is touched.
            planned.path = entry.at("target_path").get<std::string>();
            const json& content = entry.at("content");
            // get<std::string>() says what the member is instead; get_ref would not.
            if (!content.is_string()) content.get<std::string>();
            planned.content = &content.get_ref<const std::string&>();
            planned.hash = entry.at("hash").get<std::string>();
        } catch (...) {
            planner.stop = std::current_exception();
            break;
        }
        if (!planEntry(planner, entry, planned)) {
            // A second entry for a file written since the last commit: the earlier content goes
            // in place first, so that this entry sees it as the file's, as it would one at a
            // time.
            planner.repeatAhead = true;
            break;
        }
        bool endsBatch = planned.commandError != nullptr;
        batch.push_back(std::move(planned));
        ++planner.at;
        if (endsBatch) break;
    }
    return batch;
}

bool isEmptyDocument(const json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

json fetchConfigUpdates(const std::string& server, const std::string& token,
                        const std::set<std::string>& changedPaths, bool debug,
                        CycleReport* report) {
    if (changedPaths.empty()) {
        logMessage("INFO", "No updates required. Skipping request.", debug);
        return nullptr;
    }
    // The request is no more than its text once it is sent: with many files the document and the
    // text would otherwise sit beside the response while it is parsed, the stage's peak.
    std::string body;
    {
        json request = {{"files", changedPaths}};
        logDump("DEBUG", "Requesting updates for files: ", request, debug);
        body = request.dump();
    }
    RequestResult result =
        postRequest(server, token, kGetUpdatesPath, body, "application/json", debug);
    std::string().swap(body);
    std::optional<std::string> answer = signedStageAnswer(
        kGetUpdatesPath, AnswerUse::Act, std::move(result),
        {"Failed to fetch updates from " + server + " (no response from server)",
         "HTTP error {status} while fetching updates from " + server,
         "no response to the update request", "HTTP {status} to the update request"},
        debug, report);
    return answer ? parseConfigUpdates(*answer, debug, report) : nullptr;
}

json parseConfigUpdates(const std::string& body, bool debug, CycleReport* report) {
    try {
        // The echo is the whole document (contents shown by size): only an operator's debug run
        // pays for building it.
        if (debug) {
            logDump("DEBUG",
                    "Received config updates: ", withContentSizesOnly(parseJsonDocument(body)),
                    debug);
        }
        UpdateReader reader;
        streamJsonDocument(body, reader);
        if (reader.entries > maxTrackedFiles()) {
            logMessage("ERROR",
                       "Refusing the update answer: " + std::to_string(reader.entries) +
                           " entries, more than max_tracked_files (" +
                           std::to_string(maxTrackedFiles()) + ")",
                       debug);
            noteStageFailure(report, "the update answer is longer than max_tracked_files");
            return nullptr;
        }
        return std::move(reader.document);
    } catch (const std::exception& e) {
        logUpdateParseError(e, body, debug);
        noteStageFailure(report, "the update answer is no valid JSON");
        return nullptr;
    }
}

void applyConfigUpdates(const json& updates, bool debug) {
    applyConfigUpdates(updates, debug, runCommand);
}

void applyConfigUpdates(const json& updates, bool debug, const CommandRunner& run,
                        CycleReport* report, const ManagedFilesSettings& files) {
    CycleCounters unrecorded;
    CycleCounters& counts = report ? report->counts : unrecorded;
    if (isEmptyDocument(updates)) return;
    auto configs = updates.is_object() ? updates.find("configs") : updates.end();
    if (!updates.is_object() || configs == updates.end() || isEmptyDocument(*configs)) {
        logMessage("INFO", "No config updates needed. Skipping processing.", debug);
        return;
    }

    logMessage("DEBUG", "Processing received config updates...", debug);
    WriteGroup group = startWriteGroup(debug);
    UpdatePlanner planner = startPlanning(*configs, files.managedPaths);
    std::set<std::string> commands;
    try {
        for (;;) {
            std::vector<PlannedUpdate> batch = planNextUpdates(planner);
            if (batch.empty() && !planner.repeatAhead) break;
            actOnBatch(group, batch, commands, counts, files.backups);
            if (planner.repeatAhead) commitAndCount(group, counts);
            if (group.writes.empty()) planner.pending.clear();
        }
    } catch (...) {
        // What was written before a malformed member still goes in place, as it would have one
        // file at a time.
        commitAndCount(group, counts);
        throw;
    }
    commitAndCount(group, counts);
    if (planner.stop) std::rethrow_exception(planner.stop);

    for (const std::string& command : commands) {
        logMessage("INFO", "Executing post-update command: " + command, debug);
        run(command, debug);
    }
}
