#include "scenario.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "file_io.h"
#include "managed_files.h"

namespace mgmt {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char kExecutions[] = "executions.json";
const char kExecutionsServed[] = "executions.served.json";
const char kPendingUnblocks[] = "pending-unblocks.json";
const char kPostUpdate[] = "post-update.json";
const char kReceived[] = "received.log";
const char kFiles[] = "files";
const char kSigned[] = "signed";

// Written beside the target and renamed over it, so that a reader (or a crash) never meets a
// half-written file the operator then has to repair by hand.
bool replaceFile(const std::string& path, const std::string& content) {
    // The temporary sits in the target's own directory, so the rename stays within one filesystem.
    // Its name is fixed, so two writers of one target would collide; the caller's lock prevents
    // that.
    std::string temporary = path + ".new";
    {
        // The inner block ends the stream's life, and with it the buffering, before the rename
        // makes the file visible under its real name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Turns the parser's exception into an empty optional, and sets error only then. The text "null"
// parses successfully and gives a filled optional holding a JSON null, so callers must still check
// the type. Empty text is a parse error.
std::optional<json> parseJson(const std::string& text, std::string& error) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

std::string errorBody(const std::string& message) { return json{{"error", message}}.dump(); }

// Lets the serializer decide: dump() throws type_error on bytes that are not valid UTF-8. Testing
// here keeps one such file from making the whole getUpdates answer throw.
bool isUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// A form body holds the field when one of its "&"-separated pairs has that key.
bool formHasField(const std::string& body, const std::string& field) {
    std::istringstream pairs(body);
    for (std::string pair; std::getline(pairs, pair, '&');) {
        // Compares only the part before "=". For "ip=x" find gives 2, so "ip" is compared; "ipx=1"
        // compares "ipx" and fails. Without "=" find gives npos and the whole pair counts as the
        // key. The value may be empty, and keys are not percent-decoded.
        if (pair.compare(0, pair.find('='), field) == 0) return true;
    }
    return false;
}

// The agent reads ids as integers with any fraction dropped; entries match on that value.
std::optional<long long> idValue(const json& id) {
    // Gives one comparable value for differently written ids: 7, 7.0 and 7.9 all become 7, and
    // true becomes 1. Strings, null, arrays and objects give no value.
    if (id.is_number_integer()) return id.get<long long>();
    if (id.is_number_float()) {
        double value = id.get<double>();
        if (std::isfinite(value)) return static_cast<long long>(std::trunc(value));
    }
    if (id.is_boolean()) return id.get<bool>() ? 1 : 0;
    return std::nullopt;
}

std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    // Blank-only text must leave here, because the length computed below needs at least one other
    // character. For " a " begin is 1 and the last match is 1, giving length 1.
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string withoutWeakPrefix(const std::string& tag) {
    return tag.compare(0, 2, "W/") == 0 ? tag.substr(2) : tag;
}

}  // namespace

bool ifNoneMatchHolds(const std::string& ifNoneMatch, const std::string& etag) {
    // The star counts only when it is the entire value; inside a list it is compared like an
    // ordinary tag.
    if (trimmed(ifNoneMatch) == "*") return true;
    std::istringstream tags(ifNoneMatch);
    for (std::string tag; std::getline(tags, tag, ',');) {
        // Pieces keep the blank that follows a comma, hence the trim before the prefix is removed.
        // With W/"a", "b" against "b", the second piece matches once its leading space is gone.
        if (withoutWeakPrefix(trimmed(tag)) == withoutWeakPrefix(etag)) return true;
    }
    return false;
}

std::string oneLine(const std::string& body) {
    std::string line;
    // The bytes are read as unsigned so that those from 0x80 up do not turn negative and fall
    // below 0x20; UTF-8 text therefore passes through unescaped.
    for (unsigned char c : body) {
        switch (c) {
            case '\\':
                // Doubling the backslash keeps the log unambiguous: a real newline becomes \n,
                // while a backslash followed by n in the body becomes \\n.
                line += "\\\\";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // Holds a backslash, x, two hex digits and the terminating null, as in \x1b.
                    char escaped[5];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                    line += escaped;
                } else {
                    line += static_cast<char>(c);
                }
        }
    }
    return line;
}

std::string timestamp() {
    // A single clock reading supplies both seconds and milliseconds, so the two parts cannot come
    // from different moments.
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    // localtime_r fills a local variable instead of the static buffer localtime shares between
    // threads.
    localtime_r(&now.tv_sec, &local);
    char text[40];
    size_t used = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // Continues at the end of the strftime text. Microseconds are cut, not rounded, and padded to
    // three digits: 45678 gives ",045".
    std::snprintf(text + used, sizeof text - used, ",%03ld", static_cast<long>(now.tv_usec / 1000));
    return text;
}

// note is called while mutex_ is held, so it must not call back into the methods that lock, or the
// thread would deadlock.
Scenario::Scenario(std::string dir, std::function<void(const std::string&)> note)
    : dir_(std::move(dir)), note_(std::move(note)) {}

// Collects problems instead of stopping at the first one. Only a missing directory ends the check
// early, since the later steps all depend on it.
Scenario::Findings Scenario::check() {
    std::lock_guard<std::mutex> lock(mutex_);
    Findings findings;
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) {
        findings.fatal.push_back(dir_ + " is not a directory (create it first)");
        return findings;
    }
    try {
        // The commands are discarded; the call is made for the exception it throws on a malformed
        // file.
        postUpdateCommands();
    } catch (const std::runtime_error& e) {
        findings.fatal.push_back(e.what());
    }
    // Opens the log with the same flags record() uses, so a permission problem appears before the
    // first report arrives. As a side effect, this creates an empty log when there is none.
    int fd = ::open(path(kReceived).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) {
        findings.fatal.push_back("cannot write " + path(kReceived) + ": " + std::strerror(errno));
    } else {
        ::close(fd);
    }
    for (const char* name : {kExecutions, kPendingUnblocks}) {
        auto text = readWholeFile(path(name));
        std::string error;
        // An absent file is a normal state and gives no warning; only present but unparsable text
        // does.
        if (text && !parseJson(*text, error)) {
            findings.warnings.push_back(std::string(name) + " is no valid JSON (" + error +
                                        "); it is served as it is");
        }
    }
    return findings;
}

bool Scenario::isSigned() const {
    std::error_code ec;
    return fs::is_directory(path(kSigned), ec);
}

std::optional<Reply> Scenario::signedReply(const std::string& name) {
    if (!isSigned()) return std::nullopt;
    std::string document = path(kSigned) + "/" + name + ".json";
    auto body = readWholeFile(document);
    if (!body) {
        noteOnce("unsigned:" + name,
                 "warning: " + document + " is missing; the unsigned answer is served");
        return std::nullopt;
    }
    Reply reply(200, *body);
    auto headers = readWholeFile(document + ".sig");
    if (!headers) noteOnce("nosig:" + name, "warning: " + document + ".sig is missing");
    std::istringstream lines(headers.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(':');
        if (line.empty()) continue;
        if (colon == std::string::npos || line.compare(0, 9, "X-Kestro-") != 0) {
            noteOnce("badsig:" + name,
                     "warning: " + document + ".sig holds a line that is no X-Kestro- header");
            continue;
        }
        size_t value = line.find_first_not_of(' ', colon + 1);
        reply.headers.emplace_back(line.substr(0, colon),
                                   value == std::string::npos ? "" : line.substr(value));
    }
    return reply;
}

Reply Scenario::executionCheck() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Served as often as asked: the agent acts on a signed document once.
    if (auto reply = signedReply("execution-check")) return *reply;
    auto text = readWholeFile(path(kExecutions));
    if (!text) return {200, json{{"executions", json::array()}}.dump()};
    std::string error;
    if (!parseJson(*text, error)) {
        note_("warning: " + std::string(kExecutions) + " is no valid JSON (" + error +
              "); served as it is");
    }
    // Scheduled commands are handed out once, as a real server would: the agent reports
    // nothing back, so a second answer would run them again.
    if (std::rename(path(kExecutions).c_str(), path(kExecutionsServed).c_str()) == 0) {
        note_(std::string("served ") + kExecutions + "; moved it to " + kExecutionsServed);
    } else {
        note_(std::string("error: cannot move ") + kExecutions + " aside (" + std::strerror(errno) +
              "); it will be served again");
    }
    return {200, *text};
}

Reply Scenario::pendingUnblocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto reply = signedReply("pending-unblocks")) return *reply;
    auto text = readWholeFile(path(kPendingUnblocks));
    if (!text) return {200, json{{"pending_unblocks", json::array()}}.dump()};
    std::string error;
    if (!parseJson(*text, error)) {
        noteOnce("invalid:" + sha1Hex(*text), "warning: " + std::string(kPendingUnblocks) +
                                                  " is no valid JSON (" + error +
                                                  "); served as it is");
    }
    return {200, *text};
}

std::map<std::string, Scenario::ManagedFile> Scenario::managedFiles() {
    std::map<std::string, ManagedFile> files;
    fs::path root = path(kFiles);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return files;
    try {
        // A link may point anywhere on the machine the server runs on: only what it leads to
        // inside the scenario is offered, so no agent is ever handed a file of the host.
        const fs::path scenario = fs::canonical(dir_);
        for (const auto& entry : fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied)) {
            if (!entry.is_regular_file()) continue;
            // Named by where it lies in files/, not by where a link leads (fs::relative follows
            // links).
            std::string target = "/" + entry.path().lexically_relative(root).generic_string();
            fs::path real = fs::canonical(entry.path(), ec);
            auto inside = std::mismatch(scenario.begin(), scenario.end(), real.begin(), real.end());
            if (ec || inside.first != scenario.end()) {
                noteOnce("outside:" + target, "warning: " + entry.path().string() +
                                                  " leads outside the scenario; " + target +
                                                  " is not offered");
                continue;
            }
            auto content = readWholeFile(real.string());
            if (!content) {
                noteOnce("unreadable:" + target, "warning: cannot read " + entry.path().string() +
                                                     "; " + target + " is not offered");
                continue;
            }
            if (!isUtf8(*content)) {
                noteOnce("binary:" + target,
                         "warning: " + entry.path().string() +
                             " is not UTF-8 text and cannot travel in a JSON string; " + target +
                             " is not offered");
                continue;
            }
            if (content->empty()) {
                noteOnce("empty:" + target, "warning: " + entry.path().string() +
                                                " is empty; agents never write empty content");
            }
            files[target] = {*content, sha1Hex(*content)};
        }
    } catch (const fs::filesystem_error& e) {
        note_(std::string("warning: cannot read all of ") + root.string() + ": " + e.what());
    }
    return files;
}

// Works all or nothing: one entry of the wrong type throws, and no commands are returned. check()
// turns that into a fatal finding, and getUpdates into a 500.
std::map<std::string, std::string> Scenario::postUpdateCommands() const {
    std::map<std::string, std::string> commands;
    auto text = readWholeFile(path(kPostUpdate));
    if (!text) return commands;
    std::string error;
    auto document = parseJson(*text, error);
    if (!document)
        throw std::runtime_error(std::string(kPostUpdate) + " is no valid JSON: " + error);
    if (!document->is_object()) {
        throw std::runtime_error(std::string(kPostUpdate) +
                                 " must be an object {\"<target path>\": \"<command>\", ...}");
    }
    for (const auto& [target, command] : document->items()) {
        // A null entry is the same as no entry; either way the agent receives a null command.
        if (command.is_null()) continue;
        if (!command.is_string()) {
            throw std::runtime_error(std::string(kPostUpdate) + ": the command for " + target +
                                     " must be a string or null");
        }
        commands[target] = command.get<std::string>();
    }
    return commands;
}

Reply Scenario::listFiles(const std::string& ifNoneMatch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto reply = signedReply("list-files")) {
        reply->etag = "\"" + sha1Hex(reply->body) + "\"";
        if (!ifNoneMatch.empty() && ifNoneMatchHolds(ifNoneMatch, reply->etag)) reply->status = 304;
        return *reply;
    }
    json tracked = json::object();
    for (const auto& [target, file] : managedFiles()) tracked[target] = file.hash;
    std::string body = json{{"tracked_files", tracked}}.dump();
    // The tag is the body's own hash, so it changes exactly when the answer does, and a restart
    // of the server does not invalidate what agents hold.
    std::string etag = "\"" + sha1Hex(body) + "\"";
    if (!ifNoneMatch.empty() && ifNoneMatchHolds(ifNoneMatch, etag)) return {304, "", etag};
    return {200, body, etag};
}

Reply Scenario::getUpdates(const std::string& requestBody) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    auto request = parseJson(requestBody, error);
    if (!request || !request->is_object() || !request->contains("files") ||
        !(*request)["files"].is_array()) {
        note_("rejected an update request that is not {\"files\":[...]}");
        return {400, errorBody("expected a JSON object {\"files\": [<path>, ...]}")};
    }
    // The signed update document is the whole answer, whatever was asked: the agent writes
    // only what differs from its files.
    if (auto reply = signedReply("get-updates")) return *reply;
    std::map<std::string, std::string> commands;
    try {
        commands = postUpdateCommands();
    } catch (const std::runtime_error& e) {
        note_(std::string("error: ") + e.what());
        return {500, errorBody(e.what())};
    }
    auto files = managedFiles();
    json configs = json::array();
    for (const auto& wanted : (*request)["files"]) {
        // Only paths of the tree are answered, so a request can never read outside files/.
        auto found = wanted.is_string() ? files.find(wanted.get<std::string>()) : files.end();
        if (found == files.end()) {
            note_("update requested for " + wanted.dump() +
                  ", which is not under files/: left out");
            continue;
        }
        auto command = commands.find(found->first);
        configs.push_back({{"target_path", found->first},
                           {"content", found->second.content},
                           {"hash", found->second.hash},
                           {"post_update_command",
                            command == commands.end() ? json(nullptr) : json(command->second)}});
    }
    return {200, json{{"configs", configs}}.dump()};
}

void Scenario::record(const std::string& remote, const std::string& requestPath,
                      const std::string& body) {
    // The complete line is built first and handed over in one append, so an entry is not assembled
    // from several writes.
    std::string line = timestamp() + " " + remote + " " + requestPath + " " + oneLine(body) + "\n";
    // Opening the log for each entry lets the operator move or delete it while the server runs;
    // the next entry creates it again.
    int fd = ::open(path(kReceived).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    bool written =
        fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    if (!written) note_("error: cannot append to " + path(kReceived) + ": " + std::strerror(errno));
}

Reply Scenario::report(const std::string& remote, const std::string& requestPath,
                       const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recording comes before validation, so rejected reports are in the log too.
    record(remote, requestPath, body);
    if (!formHasField(body, "ip")) return {400, errorBody("the form field ip is missing")};
    return {200, json{{"status", "ok"}}.dump()};
}

Reply Scenario::confirmUnblock(const std::string& remote, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(remote, "/api/blocklist/unblock-confirm", body);
    std::string error;
    auto confirmation = parseJson(body, error);
    std::optional<long long> id;
    if (confirmation && confirmation->is_object() && confirmation->contains("id")) {
        // The id goes through the same conversion as the entries below, so both sides compare as
        // whole numbers.
        id = idValue((*confirmation)["id"]);
    }
    if (!id) return {400, errorBody("expected a JSON object with a numeric \"id\"")};

    auto text = readWholeFile(path(kPendingUnblocks));
    auto pending = text ? parseJson(*text, error) : std::nullopt;
    if (!pending || !pending->is_object() || !pending->contains("pending_unblocks") ||
        !(*pending)["pending_unblocks"].is_array()) {
        note_("confirmation for unblock id " + std::to_string(*id) + "; " + kPendingUnblocks +
              " holds no pending_unblocks list to remove it from");
        return {200, json{{"status", "ok"}}.dump()};
    }
    // This is a reference into the parsed document, so assigning to it later changes pending
    // itself, and other members of the object survive the rewrite.
    json& entries = (*pending)["pending_unblocks"];
    json kept = json::array();
    for (const auto& entry : entries) {
        // Entries that are not objects or lack a usable id are kept. Confirming 7 removes every
        // entry whose id converts to 7, such as 7 and 7.0, but not the string "7".
        bool confirmed = entry.is_object() && entry.contains("id") && idValue(entry["id"]) == id;
        if (!confirmed) kept.push_back(entry);
    }
    if (kept.size() == entries.size()) {
        // Equal sizes mean nothing matched, as when a confirmation is repeated. The file is then
        // left untouched, including the operator's formatting.
        note_("confirmation for unblock id " + std::to_string(*id) + ", which is not pending");
    } else if (entries = kept; replaceFile(path(kPendingUnblocks), pending->dump(4) + "\n")) {
        note_("unblock id " + std::to_string(*id) + " confirmed; removed from " + kPendingUnblocks);
    } else {
        note_(std::string("error: cannot rewrite ") + kPendingUnblocks + "; id " +
              std::to_string(*id) + " stays pending");
    }
    // The agent gets ok even when the rewrite failed; the entry is then served again and can be
    // confirmed again.
    return {200, json{{"status", "ok"}}.dump()};
}

void Scenario::noteOnce(const std::string& key, const std::string& message) {
    // insert() reports true only for a key not seen before. Keys last as long as this object, so a
    // problem that is fixed and then returns under the same key stays silent until a restart.
    if (noted_.insert(key).second) note_(message);
}

}  // namespace mgmt
