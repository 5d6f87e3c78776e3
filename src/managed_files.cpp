// Managed configuration files. The server holds the reference copies; the agent only sends
// paths and only ever receives content, and it never trusts a path or a shape it is handed.
// Each update document is planned first (what every entry would do, decided once), and the
// backups, the writes and the dry run all act on that plan.
#include "managed_files.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
// backups 1.8 times as slow as one batch. A planned entry takes about 650 bytes: past 8,192 of
// them (about 5 MiB a batch) a batch weighed more in the first sync's peak than the answer's
// entries.
const size_t kMinPlanBatch = 256;
const size_t kMaxPlanBatch = 8192;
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
//
// With answer set (the stage's own run), the entries of an array "configs" go into its entries
// instead, their string members decoded into the answer's text in place: each is written at
// the text's write cursor, which never passes what the reader has read, since no string is
// longer decoded than in its JSON form with its quotes.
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
    void close(int depth) override {
        if (depth == 2 && record) finishRecord();
    }

    static constexpr const char* kMembers[] = {"target_path", "content", "hash",
                                               "post_update_command"};
    static TextSpan UpdateEntry::*const kSpans[4];

    // One of the four members of the entry being read into answer's entries. A string goes
    // into the text; anything else into the entry's json value, where the stage meets it as it
    // would in the document. A repeated member replaces the earlier one, as in the document.
    void placeMember(json&& value) {
        size_t bit = 0;
        while (memberKey != kMembers[bit]) ++bit;  // one of the four: kept() says so
        TextSpan& span = record->*kSpans[bit];
        current.erase(memberKey);
        span = {};
        strings &= ~(1u << bit);
        if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            if (!text.empty()) std::memcpy(&answer->text[written], text.data(), text.size());
            span = {static_cast<uint32_t>(written), static_cast<uint32_t>(text.size())};
            written += text.size();
            strings |= 1u << bit;
        } else if (!(bit == 3 && value.is_null())) {
            // A null command is none, as the stage reads it.
            current[memberKey] = std::move(value);
        }
    }

    // Plain when nothing of it is in its json value and its three members are strings; else
    // its string members join the json value, which the stage reads as it reads the document.
    void finishRecord() {
        record->hasCommand = (strings & 8u) != 0;
        if (!current.empty() || (strings & 7u) != 7u) {
            for (size_t i = 0; i < 4; ++i) {
                TextSpan& span = record->*kSpans[i];
                if (strings & (1u << i)) current[kMembers[i]] = std::string(answer->view(span));
                span = {};
            }
            record->hasCommand = false;
            record->other = static_cast<uint32_t>(answer->others.size());
            answer->others.push_back(std::move(current));
        }
        current = json();
        record = nullptr;
    }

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
                if (answer) {
                    answer->entries.clear();
                    answer->others.clear();
                    // Spans are 32-bit: a larger answer keeps its document.
                    answer->entriesInText =
                        configs->is_array() && answer->text.size() < UpdateEntry::kPlain;
                }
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
                if (entries == maxTrackedFiles() + 1) {
                    *configs = json(configs->type());
                    if (answer) {
                        std::vector<UpdateEntry>().swap(answer->entries);
                        std::vector<json>().swap(answer->others);
                    }
                }
                entry = nullptr;
                record = nullptr;
                return;
            }
            if (answer && answer->entriesInText) {
                record = &answer->entries.emplace_back();
                strings = 0;
                if (value.is_object()) {
                    current = std::move(value);
                    entry = &current;
                } else {
                    record->other = static_cast<uint32_t>(answer->others.size());
                    entry = &answer->others.emplace_back(std::move(value));
                    record = nullptr;
                }
                return;
            }
            entry = configs->is_object() ? &((*configs)[entryKey] = std::move(value))
                                         : &(configs->emplace_back(std::move(value)));
            return;
        }
        if (record) {
            placeMember(std::move(value));
            return;
        }
        (*entry)[memberKey] = std::move(value);
    }

    UpdateAnswer* answer = nullptr;
    size_t written = 0;             // the write cursor in answer's text
    UpdateEntry* record = nullptr;  // the object entry being read into answer's entries
    json current;                   // its members that are no strings
    unsigned strings = 0;           // which of its four members are strings in the text
    json document;
    json* configs = nullptr;
    json* entry = nullptr;
    bool inConfigs = false;
    size_t entries = 0;  // of the last "configs"
    std::string topKey, entryKey, memberKey;
};

TextSpan UpdateEntry::*const UpdateReader::kSpans[4] = {&UpdateEntry::path, &UpdateEntry::content,
                                                        &UpdateEntry::hash, &UpdateEntry::command};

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
bool planEntry(UpdatePlanner& planner, const json* entry, const UpdateEntry* plain,
               PlannedUpdate& planned) {
    if (planned.path.empty() || planned.content.empty()) {
        planned.verdict = UpdateVerdict::Empty;
        return true;
    }
    std::string reason;
    bool resolved = resolveTarget(planned.path, planner.parent, planned.target, reason);
    if (resolved && planner.pending.count({planned.target.key, planned.target.name})) {
        releaseResolved(planned.target);
        return false;
    }
    // A file outside managed_paths is neither opened nor fingerprinted: whether it matches
    // would tell the server what a file it may not manage holds.
    const bool outside = liesOutsideManagedPaths(planned.path, planned.target, planner.managed);
    if (resolved && planned.target.exists && !outside) {
        planned.fileFd = openResolvedFile(planned.target);
        if (planned.fileFd < 0) {
            resolved = false;
            reason = systemError(errno);
        }
    }
    // The fingerprint of what the write would replace: the file the resolution found; where
    // it found none that may be written, what the path names as the server sees it. A file
    // larger than max_response_size differs from any content an answer brought, unread.
    struct stat st {};
    bool tooLarge = false;
    if (planned.fileFd >= 0) {
        tooLarge = fstat(planned.fileFd, &st) == 0 &&
                   static_cast<unsigned long long>(st.st_size) > maxResponseSize();
        if (!tooLarge) planned.currentHash = hashDescriptor(planned.fileFd);
    } else if (!resolved && !outside) {
        planned.currentHash = hashFile(planned.path);
    }
    if (outside) {
        planned.verdict = UpdateVerdict::Refused;
        planned.reason = "outside managed_paths";
    } else if (!tooLarge && planned.currentHash == planned.hash) {
        planned.verdict = UpdateVerdict::Unchanged;
    } else {
        planned.verdict = resolved ? UpdateVerdict::Write : UpdateVerdict::Failed;
        planned.reason = reason;
        if (entry) {
            takeCommand(*entry, planned);
        } else if (plain->hasCommand) {
            planned.command = std::string(planner.answer->view(plain->command));
        }
    }
    // The names down to the file were wanted for managed_paths alone; a batch holds thousands.
    std::vector<std::string>().swap(planned.target.location);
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
// A store that storeProblem refuses keeps nothing: the stage writes as with backups off, and
// says why once, before the first file it would have kept.
struct StoreVerdict {
    bool judged = false;
    bool refused = false;
};

void backUpBatch(WriteGroup& group, const BackupSettings& settings,
                 const std::vector<PlannedUpdate>& batch, std::map<size_t, KeepResult>& kept,
                 StoreVerdict& verdict) {
    if (settings.dir.empty() || verdict.refused) return;
    std::vector<KeepRequest> requests;
    std::vector<size_t> indexes;
    for (size_t i = 0; i < batch.size(); ++i) {
        const PlannedUpdate& planned = batch[i];
        if (planned.verdict != UpdateVerdict::Write || planned.fileFd < 0) continue;
        requests.push_back({planned.path, planned.fileFd, planned.hash, planned.currentHash});
        indexes.push_back(i);
    }
    if (requests.empty()) return;
    if (!verdict.judged) {
        verdict.judged = true;
        if (std::string problem = storeProblem(settings.dir); !problem.empty()) {
            verdict.refused = true;
            logInOrder(group, "WARNING", "Not keeping backups in " + settings.dir + ": " + problem);
            return;
        }
    }
    // The kept files ride the writes' one flush.
    int store = -1;
    std::vector<KeepResult> results = keepOpenFiles(settings, requests, &store, true);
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
                const BackupSettings& backups, StoreVerdict& store) {
    std::map<size_t, KeepResult> kept;
    backUpBatch(group, backups, batch, kept, store);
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
            !prepareReplacement(group, planned.target, planned.path, planned.content, nullptr,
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

UpdatePlanner startPlanning(const UpdateAnswer& answer,
                            const std::vector<std::string>& managedPaths) {
    UpdatePlanner planner;
    planner.answer = &answer;
    planner.managed = resolveManagedDirectories(managedPaths);
    planner.batchSize = planBatchSize();
    return planner;
}

std::vector<PlannedUpdate> planNextUpdates(UpdatePlanner& planner) {
    std::vector<PlannedUpdate> batch;
    if (planner.repeatAhead) planner.pending.clear();
    planner.repeatAhead = false;
    auto more = [&planner] {
        return planner.answer ? planner.nextEntry < planner.answer->entries.size()
                              : planner.at != planner.end;
    };
    auto advance = [&planner] {
        if (planner.answer) {
            ++planner.nextEntry;
        } else {
            ++planner.at;
        }
    };
    while (more() && !planner.stop && batch.size() < planner.batchSize) {
        const UpdateEntry* plain = nullptr;
        const json* entry = nullptr;
        if (planner.answer) {
            const UpdateEntry& next = planner.answer->entries[planner.nextEntry];
            if (next.other == UpdateEntry::kPlain) {
                plain = &next;
            } else {
                entry = &planner.answer->others[next.other];
            }
        } else {
            entry = &*planner.at;
        }
        PlannedUpdate planned;
        if (plain) {
            planned.path = std::string(planner.answer->view(plain->path));
            planned.content = planner.answer->view(plain->content);
            planned.hash = std::string(planner.answer->view(plain->hash));
        } else {
            if (!entry->is_object() || !entry->contains("target_path") ||
                !entry->contains("content") || !entry->contains("hash")) {
                batch.push_back(std::move(planned));
                advance();
                continue;
            }
            try {
                // A member that is no string raises the type error; the stage ends at this
                // entry before anything of it is touched.
                planned.path = entry->at("target_path").get<std::string>();
                const json& content = entry->at("content");
                // get<std::string>() says what the member is instead; get_ref would not.
                if (!content.is_string()) content.get<std::string>();
                planned.content = content.get_ref<const std::string&>();
                planned.hash = entry->at("hash").get<std::string>();
            } catch (...) {
                planner.stop = std::current_exception();
                break;
            }
        }
        if (!planEntry(planner, entry, plain, planned)) {
            // A second entry for a file written since the last commit: the earlier content goes
            // in place first, so that this entry sees it as the file's, as it would one at a
            // time.
            planner.repeatAhead = true;
            break;
        }
        bool endsBatch = planned.commandError != nullptr;
        batch.push_back(std::move(planned));
        advance();
        if (endsBatch) break;
    }
    return batch;
}

bool isEmptyDocument(const json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

namespace {

// The paths' request and its answer's body, when one came (its failure logged); owned (the
// paths themselves, when the caller gives them up) is freed as soon as the request's document
// holds them.
std::optional<std::string> requestUpdates(const std::string& server, const std::string& token,
                                          const std::set<std::string>& changedPaths,
                                          std::set<std::string>* owned, bool debug,
                                          CycleReport* report) {
    if (changedPaths.empty()) {
        logMessage("INFO", "No updates required. Skipping request.", debug);
        return std::nullopt;
    }
    // The request is no more than its text once it is sent: with many files the document and the
    // text would otherwise sit beside the response while it is parsed, the stage's peak.
    std::string body;
    {
        json request = {{"files", changedPaths}};
        if (owned) std::set<std::string>().swap(*owned);
        logDump("DEBUG", "Requesting updates for files: ", request, debug);
        body = request.dump();
    }
    // The tracked list, the paths and the request's document are freed, but glibc keeps their
    // pages: the answer and the plan would otherwise come on top of them.
    malloc_trim(0);
    RequestResult result =
        postRequest(server, token, kGetUpdatesPath, body, "application/json", debug);
    // The same for the request's text and what the exchange made of it: the answer's entries
    // and the plan would otherwise come on top of their pages.
    std::string().swap(body);
    malloc_trim(0);
    return signedStageAnswer(
        kGetUpdatesPath, AnswerUse::Act, std::move(result),
        {"Failed to fetch updates from " + server + " (no response from server)",
         "HTTP error {status} while fetching updates from " + server,
         "no response to the update request", "HTTP {status} to the update request"},
        debug, report);
}

// Reads the whole answer and checks it against max_tracked_files; false after the refusal's
// line. Throws what streamJsonDocument throws.
bool readUpdateAnswer(const std::string& body, UpdateReader& reader, bool debug,
                      CycleReport* report) {
    // The echo is the whole document (contents shown by size): only an operator's debug run
    // pays for building it.
    if (debug) {
        logDump("DEBUG", "Received config updates: ", withContentSizesOnly(parseJsonDocument(body)),
                debug);
    }
    streamJsonDocument(body, reader);
    if (reader.entries <= maxTrackedFiles()) return true;
    logMessage("ERROR",
               "Refusing the update answer: " + std::to_string(reader.entries) +
                   " entries, more than max_tracked_files (" + std::to_string(maxTrackedFiles()) +
                   ")",
               debug);
    noteStageFailure(report, "the update answer is longer than max_tracked_files");
    return false;
}

// The events of a text that is only looked at.
struct Unheard : JsonEvents {
    void value(int, json&&) override {}
    void key(int, std::string&) override {}
    void open(int, bool) override {}
    void close(int) override {}
};

}  // namespace

json fetchConfigUpdates(const std::string& server, const std::string& token,
                        const std::set<std::string>& changedPaths, bool debug,
                        CycleReport* report) {
    std::optional<std::string> answer =
        requestUpdates(server, token, changedPaths, nullptr, debug, report);
    return answer ? parseConfigUpdates(*answer, debug, report) : nullptr;
}

UpdateAnswer fetchUpdateAnswer(const std::string& server, const std::string& token,
                               std::set<std::string>&& changedPaths, bool debug,
                               CycleReport* report) {
    std::optional<std::string> answer =
        requestUpdates(server, token, changedPaths, &changedPaths, debug, report);
    return answer ? parseUpdateAnswer(std::move(*answer), debug, report) : UpdateAnswer{};
}

UpdateAnswer parseUpdateAnswer(std::string&& body, bool debug, CycleReport* report) {
    UpdateAnswer answer;
    answer.text = std::move(body);
    // Room for as many plain entries as the text can hold (each takes at least its 40 bytes
    // of names there, so this is never more than the text), untouched until used: growing by
    // doubling would hold the old entries and the new beside each other.
    const size_t kSmallestPlainEntry = sizeof R"({"target_path":"","content":"","hash":""})" - 1;
    answer.entries.reserve(
        std::min(maxTrackedFiles() + 1, answer.text.size() / kSmallestPlainEntry + 1));
    try {
        // The decoding in place overwrites what was read: a text the reader refuses must be
        // found whole first, so that the library's parser words its error on the answer as it
        // came.
        Unheard nothing;
        streamJsonDocument(answer.text, nothing);
        UpdateReader reader;
        reader.answer = &answer;
        if (!readUpdateAnswer(answer.text, reader, debug, report)) {
            answer = UpdateAnswer{};
            return answer;
        }
        answer.document = std::move(reader.document);
        return answer;
    } catch (const std::exception& e) {
        logUpdateParseError(e, answer.text, debug);
        noteStageFailure(report, "the update answer is no valid JSON");
        answer = UpdateAnswer{};
        return answer;
    }
}

json parseConfigUpdates(const std::string& body, bool debug, CycleReport* report) {
    try {
        UpdateReader reader;
        if (!readUpdateAnswer(body, reader, debug, report)) return nullptr;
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

namespace {

// Keeps, of the files written since the writes last went in place, those whose writes are still
// in the group: a commit inside the batch put the others in place, and an entry for one of them
// would plan against the file as it now is anyway. With many files they would otherwise pile
// up, one for every file the stage writes.
void keepPendingOfGroup(const WriteGroup& group,
                        std::set<std::pair<DirectoryKey, std::string>>& pending) {
    std::vector<const DirectoryKey*> keys(group.directories.size(), nullptr);
    for (const auto& [key, index] : group.directoryIndex) {
        if (index < keys.size()) keys[index] = &key;
    }
    std::set<std::pair<DirectoryKey, std::string>> left;
    for (const PendingWrite& write : group.writes) {
        // A write whose directory is not known keeps the whole set, as before.
        if (write.directory >= keys.size() || !keys[write.directory]) return;
        left.insert({*keys[write.directory], write.name});
    }
    pending.swap(left);
}

// Acts on the plan: every batch, its backups, its writes into the group commit, then the
// post-update commands once each, in byte order.
void actOnPlan(UpdatePlanner& planner, bool debug, const CommandRunner& run, CycleCounters& counts,
               const ManagedFilesSettings& files) {
    logMessage("DEBUG", "Processing received config updates...", debug);
    WriteGroup group = startWriteGroup(debug);
    std::set<std::string> commands;
    StoreVerdict store;
    try {
        for (;;) {
            std::vector<PlannedUpdate> batch = planNextUpdates(planner);
            if (batch.empty() && !planner.repeatAhead) break;
            actOnBatch(group, batch, commands, counts, files.backups, store);
            if (planner.repeatAhead) commitAndCount(group, counts);
            if (group.writes.empty()) {
                planner.pending.clear();
            } else {
                keepPendingOfGroup(group, planner.pending);
            }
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

}  // namespace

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
    UpdatePlanner planner = startPlanning(*configs, files.managedPaths);
    actOnPlan(planner, debug, run, counts, files);
}

void applyUpdateAnswer(const UpdateAnswer& answer, bool debug, const CommandRunner& run,
                       CycleReport* report, const ManagedFilesSettings& files) {
    if (!answer.entriesInText) {
        applyConfigUpdates(answer.document, debug, run, report, files);
        return;
    }
    CycleCounters unrecorded;
    CycleCounters& counts = report ? report->counts : unrecorded;
    // The document itself is an object holding "configs" (empty there), so never empty.
    if (answer.entries.empty()) {
        logMessage("INFO", "No config updates needed. Skipping processing.", debug);
        return;
    }
    UpdatePlanner planner = startPlanning(answer, files.managedPaths);
    actOnPlan(planner, debug, run, counts, files);
}
