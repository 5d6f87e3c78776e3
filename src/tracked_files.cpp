// The tracked-file list: read as a stream into the paths and fingerprints the stage compares,
// never as a document, and refused whole when it names more files than max_tracked_files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "conditional_list.h"
#include "config.h"
#include "file_io.h"
#include "json_limits.h"
#include "log.h"
#include "managed_files.h"
#include "server_api.h"
#include "stage_request.h"

using nlohmann::json;

namespace {

const char kListFilesPath[] = "/api/agent/list-files";
const size_t kQuotedBodyBytes = 100;
// A fingerprint is 40 hex digits (none for a missing file); a longer expectation can never
// match, and holding it would let one string of the answer cost its size again.
const size_t kLongestExpectation = 64;

}  // namespace

const size_t kDefaultMaxTrackedFiles = *parsePositiveCount(configDefault("max_tracked_files"));

namespace {

size_t trackedFileCap = kDefaultMaxTrackedFiles;

// Builds the list as the document would have read: the last "tracked_files" member and, in it,
// the last value of a repeated path count; an array's elements are named "0", "1", ...; a
// lone value is one entry with an empty name. Past the cap the entries are only counted.
struct ListReader : JsonEvents {
    explicit ListReader(TrackedFileList& list) : list(list) {}

    void value(int depth, json&& scalar) override {
        if (depth == 0) {
            if (scalar.is_null()) {
                list.kind = TrackedFileList::Kind::Missing;
            } else {
                list.type = scalar.type();
            }
            return;
        }
        member();
        if (depth == 1 && listNext) {
            startList();
            if (!scalar.is_null()) record("", expectation(scalar));
        } else if (depth == 2 && inList) {
            record(nameOfEntry(), expectation(scalar));
        }
        if (depth == 1) listNext = false;
    }

    void key(int depth, std::string& name) override {
        if (depth == 1) {
            listNext = name == "tracked_files";
        } else if (depth == 2 && inList) {
            entryName = name;
        }
    }

    void open(int depth, bool object) override {
        if (depth == 0) {
            list.type = object ? json::value_t::object : json::value_t::array;
            return;
        }
        member();
        if (depth == 1 && listNext) {
            startList();
            inList = true;
            listIsArray = !object;
        } else if (depth == 2 && inList) {
            record(nameOfEntry(), std::nullopt);
        }
        if (depth == 1) listNext = false;
    }

    void close(int depth) override {
        if (depth == 1) inList = false;
    }

    void member() { list.empty = false; }

    void startList() {
        list.files.clear();
        list.entries = 0;
        nextIndex = 0;
    }

    std::string nameOfEntry() { return listIsArray ? std::to_string(nextIndex++) : entryName; }

    static std::optional<std::string> expectation(json& scalar) {
        if (!scalar.is_string()) return std::nullopt;
        auto& text = scalar.get_ref<std::string&>();
        if (text.size() > kLongestExpectation) return std::nullopt;
        return std::move(text);
    }

    void record(const std::string& path, std::optional<std::string> expected) {
        if (++list.entries > trackedFileCap) {
            if (!list.files.empty())
                std::map<std::string, std::optional<std::string>>().swap(list.files);
            return;
        }
        list.files.insert_or_assign(path, std::move(expected));
    }

    TrackedFileList& list;
    bool listNext = false;  // the next value at depth 1 is that of "tracked_files"
    bool inList = false;    // inside the "tracked_files" object or array
    bool listIsArray = false;
    size_t nextIndex = 0;
    std::string entryName;
};

void logParseError(const std::exception& error, const std::string& body, bool debug) {
    logMessage("ERROR",
               "JSON parsing error: " + errorDescription(error) +
                   " | Response: " + body.substr(0, kQuotedBodyBytes),
               debug);
}

}  // namespace

void setMaxTrackedFiles(size_t entries) { trackedFileCap = entries; }

size_t maxTrackedFiles() { return trackedFileCap; }

bool isEmptyList(const TrackedFileList& list) {
    return list.kind != TrackedFileList::Kind::List || list.empty;
}

TrackedFileList fetchTrackedFiles(const std::string& server, const std::string& token, bool debug,
                                  CycleReport* report) {
    logMessage("DEBUG", "Requesting tracked files from: " + server, debug);
    RequestResult result =
        getRequest(server, token, kListFilesPath, debug, kJsonContentType, listRequestHeaders());
    if (const std::string* kept = notModifiedList(result)) {
        logMessage("DEBUG", "Tracked files not modified (304); using the kept list", debug);
        // A 304 has no body to sign: the kept list is judged again as its signed answer came,
        // so a server cannot stretch a list past its expiry by answering 304.
        // Refused, it is forgotten: the next request is unconditional and gets a fresh answer.
        if (signedAnswers() && !admitSignedAnswer(kListFilesPath, AnswerUse::Act, keptListHeaders(),
                                                  *kept, debug, report)) {
            forgetList();
            return TrackedFileList{};
        }
        return parseTrackedFiles(*kept, false, report);
    }
    HeaderList headers = result ? result->headers : HeaderList{};
    std::optional<std::string> body = signedStageAnswer(
        kListFilesPath, AnswerUse::Act, std::move(result),
        {"Failed to fetch tracked files from " + server + " (no response from server)",
         "HTTP error {status} while fetching tracked files from " + server,
         "no response to the file-list request", "HTTP {status} to the file-list request"},
        debug, report);
    if (!body) return TrackedFileList{};
    TrackedFileList list = parseTrackedFiles(*body, debug, report);
    if (list.kind != TrackedFileList::Kind::List) {
        forgetList();
    } else if (conditionalList()) {
        keepListAnswer(headers, std::move(*body));
    }
    return list;
}

TrackedFileList parseTrackedFiles(const std::string& body, bool debug, CycleReport* report) {
    TrackedFileList list;
    try {
        // The echo is the indented document: only an operator's debug run pays for building it.
        if (debug) logDump("DEBUG", "Received tracked files: ", parseJsonDocument(body), debug);
        list.kind = TrackedFileList::Kind::List;
        ListReader reader(list);
        streamJsonDocument(body, reader);
    } catch (const std::exception& e) {
        logParseError(e, body, debug);
        return {};
    }
    if (list.entries > trackedFileCap) {
        logMessage("ERROR",
                   "Refusing the tracked-file list: " + std::to_string(list.entries) +
                       " entries, more than max_tracked_files (" + std::to_string(trackedFileCap) +
                       ")",
                   debug);
        noteStageFailure(report, "the tracked-file list is longer than max_tracked_files");
        TrackedFileList refused;
        refused.kind = TrackedFileList::Kind::Refused;
        refused.entries = list.entries;
        return refused;
    }
    return list;
}

namespace {

// How a tracked file compares with what the list expects of it.
enum class Comparison { Same, Changed, TooLarge };

// Fingerprints the file open as fd (-1: none), unless it is a regular file larger than
// max_response_size: no answer could bring that content, so it differs without a read (a
// sparse file of terabytes costs its owner nothing and would hold the cycle for hours).
Comparison compareOpenFile(int fd, const std::optional<std::string>& expected) {
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(st.st_size) > maxResponseSize()) {
        return Comparison::TooLarge;
    }
    std::string actual = fd >= 0 ? hashDescriptor(fd) : "";
    return expected && *expected == actual ? Comparison::Same : Comparison::Changed;
}

}  // namespace

std::set<std::string> collectChangedPaths(const TrackedFileList& list,
                                          const std::vector<std::string>& managedPaths,
                                          bool debug) {
    // The type error a document's at() raises for a list that is no object (a non-empty
    // array, a string, a number), as the stage has always reported it.
    if (list.type != json::value_t::object) json(list.type).at("tracked_files");

    const ManagedDirectories managed = resolveManagedDirectories(managedPaths);
    ParentDirectory parent;
    std::set<std::string> changed;
    size_t tooLarge = 0;
    for (const auto& [path, expected] : list.files) {
        int fd = -1;
        if (!managed.limited) {
            // As hashFile opens it: no FIFO waited on, no terminal taken.
            fd = isUsablePath(path)
                     ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                     : -1;
        } else {
            // Where the update would refuse to write, nothing is opened: whether the file's
            // fingerprint matches the list's would tell the server what a file it may not
            // manage holds. The rest is read through the update's own resolution.
            ResolvedPath target;
            std::string reason;
            bool resolved = resolveTarget(path, parent, target, reason);
            if (liesOutsideManagedPaths(path, target, managed)) {
                releaseResolved(target);
                logMessage("ERROR", "Refusing to write " + path + ": outside managed_paths", debug);
                continue;
            }
            if (resolved) fd = openResolvedFile(target);
            releaseResolved(target);
        }
        Comparison comparison = compareOpenFile(fd, expected);
        if (fd >= 0) close(fd);
        if (comparison != Comparison::Same) changed.insert(path);
        tooLarge += comparison == Comparison::TooLarge;
    }
    if (tooLarge > 0) {
        logMessage("WARNING",
                   "Not reading " + std::to_string(tooLarge) + " file" +
                       (tooLarge == 1 ? "" : "s") + " larger than max_response_size (" +
                       std::to_string(maxResponseSize()) + " bytes); " +
                       (tooLarge == 1 ? "it counts" : "they count") + " as changed",
                   debug);
    }
    return changed;
}
