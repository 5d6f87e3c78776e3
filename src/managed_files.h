// The managed-files stage: the server's tracked-file list, the update request for the files
// that differ, the plan of what each update entry would do, and acting on that plan.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backups.h"
#include "command_runner.h"
#include "cycle_report.h"
#include "fingerprint.h"
#include "path_resolver.h"

// What the managed-files stage takes from the settings.
struct ManagedFilesSettings {
    // managed_paths as splitList reads it: the directories writes must lie under; none: anywhere
    std::vector<std::string> managedPaths;
    BackupSettings backups;  // where and how much of the replaced files is kept
};

// True for a JSON null, an object without members or an array without elements: what a
// failed fetch returns, and what the stage treats like it.
bool isEmptyDocument(const nlohmann::json& value);

// The tracked-file list as the stage compares it: each path with the fingerprint the server
// expects, nothing else of the answer.
struct TrackedFileList {
    enum class Kind {
        Missing,  // no list: the request failed, the answer is no JSON or is null
        Refused,  // more entries than max_tracked_files (logged)
        List,
    };
    Kind kind = Kind::Missing;
    // The answer's own type and whether it is an object or array without members: a list that
    // is no object ends the stage with the type error it has always ended with.
    nlohmann::json::value_t type = nlohmann::json::value_t::null;
    bool empty = true;
    // Path -> expected fingerprint; none where the server's value is no string or longer than
    // any fingerprint, which no file matches.
    std::map<std::string, std::optional<std::string>> files;
    size_t entries = 0;  // as the answer counts them, repeats included
};

// The default of max_tracked_files: the most entries the agent takes from one list (and from
// one update answer).
extern const size_t kDefaultMaxTrackedFiles;

// Every later tracked-file list and update answer may hold at most this many entries.
void setMaxTrackedFiles(size_t entries);
size_t maxTrackedFiles();

// True for a list that is missing, refused, or an object or array without members: what the
// stage skips the interval for.
bool isEmptyList(const TrackedFileList& list);

// GET "/api/agent/list-files"; the list, or a Missing one after any failure (logged, and noted
// in report when given). With conditional_list on, a 304 to the kept ETag gives the kept list.
TrackedFileList fetchTrackedFiles(const std::string& server, const std::string& token, bool debug,
                                  CycleReport* report = nullptr);

// Parses a list-files body as a stream; a Missing list (logged) when it is no JSON, a Refused
// one after ERROR "Refusing the tracked-file list: <n> entries, more than max_tracked_files
// (<cap>)" when it holds more entries than the cap. The DEBUG echo (debug set) is of the whole
// document, as it came. A refusal is noted in report, when given.
TrackedFileList parseTrackedFiles(const std::string& body, bool debug,
                                  CycleReport* report = nullptr);

// The paths of "tracked_files" whose file does not have the expected fingerprint, in byte
// order. Throws a JSON type error when the list is not an object. With managedPaths (the
// entries of managed_paths), a path the update would refuse as outside them is neither opened
// nor fingerprinted nor asked for: it gets the update's line, ERROR "Refusing to write <path>:
// outside managed_paths"; the others are read through the update's resolution. A regular
// file larger than max_response_size is not read and counts as changed, with one WARNING for
// the call: "Not reading <n> files larger than max_response_size (<limit> bytes); they count
// as changed" ("1 file ...; it counts" for one).
std::set<std::string> collectChangedPaths(const TrackedFileList& trackedFiles,
                                          const std::vector<std::string>& managedPaths = {},
                                          bool debug = false);

// POST "/api/agent/get-updates" for the paths; the parsed document, or null when the set is
// empty or after any failure (logged).
nlohmann::json fetchConfigUpdates(const std::string& server, const std::string& token,
                                  const std::set<std::string>& changedPaths, bool debug,
                                  CycleReport* report = nullptr);

// Where a string lies in an UpdateAnswer's text.
struct TextSpan {
    uint32_t at = 0, size = 0;
};

// One entry of an array "configs" as the stage keeps it from the answer: a plain one (an object
// whose target_path, content and hash are strings, its post_update_command a string, null or
// missing) as spans of the answer's text; any other as the json value the stage would read
// from the document, in the answer's others.
struct UpdateEntry {
    static constexpr uint32_t kPlain = UINT32_MAX;
    uint32_t other = kPlain;  // the index in others of an entry that is not plain
    bool hasCommand = false;
    TextSpan path, content, hash, command;
};

// The update answer as the stage's own run keeps it: the answer's text, in which the entries'
// string members were decoded in place (never longer than their JSON form, so nothing is
// copied out of it), and the document as parseConfigUpdates returns it, except that an array
// "configs" is empty there and its entries are in entries. A document of a few hundred bytes
// per file is then no more than the answer it came from, and 40 bytes an entry.
struct UpdateAnswer {
    std::string text;
    nlohmann::json document;
    bool entriesInText = false;  // "configs" is an array whose entries are in entries
    std::vector<UpdateEntry> entries;
    std::vector<nlohmann::json> others;

    std::string_view view(TextSpan span) const {
        return std::string_view(text).substr(span.at, span.size);
    }
};

// The same request, the paths given up once the request's text is made (with many files they
// would otherwise sit beside the answer while it is parsed, the stage's peak), and the answer
// kept as an UpdateAnswer; a null document in it after any failure (logged).
UpdateAnswer fetchUpdateAnswer(const std::string& server, const std::string& token,
                               std::set<std::string>&& changedPaths, bool debug,
                               CycleReport* report = nullptr);

// parseConfigUpdates into an UpdateAnswer that takes the body over: the same lines, the same
// refusals, the same document but for the entries.
UpdateAnswer parseUpdateAnswer(std::string&& body, bool debug, CycleReport* report = nullptr);

// Parses a get-updates body as a stream into a document of "configs" with the four members of
// each entry the stage reads; null (logged) when it is no JSON, and after ERROR "Refusing the
// update answer: <n> entries, more than max_tracked_files (<cap>)" when it holds more entries
// than the cap. The DEBUG echo (debug set) shows each entry's "content" as "<N bytes>" only.
nlohmann::json parseConfigUpdates(const std::string& body, bool debug,
                                  CycleReport* report = nullptr);

// Replaces every file of "configs" whose fingerprint differs from its "hash" (mode, owner and
// root's links kept; a link of another user's only as far as it leads to their own files),
// then hands each distinct post-update command once to run. The new contents are written to
// temporary files, made durable as a group and renamed into place in entry order, so a crash
// leaves every file whole, old or new. The previous content of each file is kept in the backup
// store first; a file whose content cannot be kept is not replaced. Throws a JSON type error on
// a malformed member. Files written and failed are counted in report, when given.
void applyConfigUpdates(const nlohmann::json& updates, bool debug, const CommandRunner& run,
                        CycleReport* report = nullptr, const ManagedFilesSettings& files = {});

// applyConfigUpdates with the post-update commands run through runCommand.
void applyConfigUpdates(const nlohmann::json& updates, bool debug);

// applyConfigUpdates for an answer kept as an UpdateAnswer: the same plan, lines and writes.
void applyUpdateAnswer(const UpdateAnswer& answer, bool debug, const CommandRunner& run,
                       CycleReport* report = nullptr, const ManagedFilesSettings& files = {});

// What the stage decides for one update entry, before anything is touched.
enum class UpdateVerdict {
    Invalid,    // no object, or a required member missing
    Empty,      // empty path or content
    Unchanged,  // the file already has the content's fingerprint
    Refused,    // outside managed_paths
    Failed,     // the path cannot be written (reason)
    Write,      // to be written
};

// One entry of the update document, planned: its verdict with the reason, the resolved target
// (the held directory and, for an existing file, a descriptor of it opened through the same
// resolution) and its post-update command. The real run, the backups and the dry run act on
// this and derive nothing themselves.
struct PlannedUpdate {
    PlannedUpdate() = default;
    PlannedUpdate(PlannedUpdate&& other) noexcept;
    PlannedUpdate& operator=(PlannedUpdate&&) = delete;
    PlannedUpdate(const PlannedUpdate&) = delete;
    ~PlannedUpdate();

    UpdateVerdict verdict = UpdateVerdict::Invalid;
    std::string path;
    std::string_view content;  // in the document or the answer's text, which outlive the plan
    std::string hash;
    std::string currentHash;
    std::string reason;  // why Refused or Failed
    ResolvedPath target;
    int fileFd = -1;      // the file that is there now, when there is one
    std::string command;  // "" for none
    // A post-update command that is no string: the stage ends once it would collect it.
    std::exception_ptr commandError;
};

// Where the planning of one update document stands; entries are planned a bounded batch at a
// time, so that the descriptors held stay few however many files a response brings.
struct UpdatePlanner {
    nlohmann::json::const_iterator at, end;
    // An UpdateAnswer's entries, planned instead of at..end when set.
    const UpdateAnswer* answer = nullptr;
    size_t nextEntry = 0;
    ParentDirectory parent;
    ManagedDirectories managed;
    size_t batchSize = 0;  // entries per batch, from the descriptors the process may open
    // A member that is no string ends the stage at its entry: nothing from there on is planned.
    std::exception_ptr stop;
    // The files written since the writes last went in place (the caller clears it when it
    // commits); a batch ends before an entry for one of them (repeatAhead): the caller commits,
    // or, in a dry run, describes the entry against the file as it is.
    std::set<std::pair<DirectoryKey, std::string>> pending;
    bool repeatAhead = false;
};

// The planner for the "configs" of an update document that has any, refusing what lies
// outside managedPaths (none: no limit).
UpdatePlanner startPlanning(const nlohmann::json& configs,
                            const std::vector<std::string>& managedPaths = {});

// The planner of an UpdateAnswer's entries.
UpdatePlanner startPlanning(const UpdateAnswer& answer,
                            const std::vector<std::string>& managedPaths = {});

// The next entries, planned against the files as they are now; empty when none is left (or
// the stage ends: planner.stop). A batch holds no two writes of one file.
std::vector<PlannedUpdate> planNextUpdates(UpdatePlanner& planner);
