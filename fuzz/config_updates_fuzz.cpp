// The update response on any body, parsed and then applied for real, inside a scratch
// directory that is also the working directory. Every "target_path" is rebuilt from its first four
// segments, each mapped onto a name of a fixture there: plain files, root's links to files and
// directories, a directory owned by another user with that user's links (to their own file, to
// a file of root's, to root's directory), a dangling link, a missing directory, "." and "..",
// absolute or relative. The first byte also chooses a managed_paths setting. The post-update
// commands go to a recording runner, so nothing reaches a shell; those handed to it must be
// distinct, in byte order, and each one an entry's command.
//
// The write decision is checked against a small reference resolver (lstat and readlink on path
// strings, the link rule applied after each link's own path): each outcome line the agent logs
// ("Updated", "Refusing to write ... outside managed_paths", "Failed to write to ...") must be
// the one the reference gives for that path. Afterwards no temporary file may be left, the links
// and directories must still be what they were, every file must hold the content of the last
// entry logged as written to it (or its old content): root's file behind the other user's link
// only ever changes when a path names it directly.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file_io.h"
#include "fuzz_support.h"
#include "log.h"
#include "managed_files.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const uid_t kUser = 65534;

// Names a rebuilt path is made of. Every link leads to a name one level below the scratch
// directory, so ".." taken as written never climbs above it.
const char* const kSegments[] = {"f0",   "f1",       "link", "dangling", "dir",   "missing",
                                 "x",    "in",       "out",  "a",        "o",     "toout",
                                 "toin", "udir",     "own",  "mine",     "steal", "up",
                                 "rdir", "rootfile", "..",   ".",        ""};

// A fixture's own name stays itself; any other segment is mapped by its first byte, so that one
// mutation moves it to another name.
std::string segmentFor(const std::string& original) {
    const size_t count = sizeof kSegments / sizeof kSegments[0];
    for (const char* segment : kSegments) {
        if (original == segment) return segment;
    }
    return kSegments[original.empty() ? count - 1
                                      : static_cast<unsigned char>(original[0]) % count];
}

std::string rebuildPath(const std::string& original) {
    std::vector<std::string> parts;
    size_t start = original[0] == '/' ? 1 : 0;
    int depth = 0;
    while (start <= original.size() && parts.size() < 4) {
        size_t slash = original.find('/', start);
        if (slash == std::string::npos) slash = original.size();
        std::string segment = segmentFor(original.substr(start, slash - start));
        if (segment == "..") {
            if (depth == 0)
                segment = ".";
            else
                --depth;
        } else if (segment != "." && !segment.empty()) {
            ++depth;
        }
        parts.push_back(segment);
        start = slash + 1;
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "/" : "") + parts[i];
    if (original[0] == '/') return fuzzing::scratchDir() + "/" + joined;
    // A relative path whose first segments are empty ("r//d" -> "//out") must stay relative:
    // joined as it is, it would name the machine's root.
    return joined[0] == '/' ? "." + joined : joined;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void rewriteEntry(json& entry, std::set<std::string>& commands) {
    if (!entry.is_object()) return;
    auto path = entry.find("target_path");
    if (path != entry.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
        *path = rebuildPath(*path);
        const std::string& rebuilt = path->get_ref<const std::string&>();
        if (!rebuilt.empty() && rebuilt[0] == '/' &&
            !startsWith(rebuilt, fuzzing::scratchDir() + "/")) {
            fuzzing::fail("a rebuilt path leaves the scratch directory: " + rebuilt, entry.dump());
        }
    }
    auto command = entry.find("post_update_command");
    if (command != entry.end() && command->is_string()) commands.insert(*command);
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

void userLink(const std::string& content, const std::string& path) {
    fs::create_symlink(content, path);
    if (lchown(path.c_str(), kUser, kUser) != 0) fuzzing::fail("lchown failed (run as root)", path);
}

void makeFixtures() {
    const std::string& dir = fuzzing::scratchDir();
    fuzzing::emptyDirectory(dir);
    writeText(dir + "/f0", "old");
    fs::create_symlink("f1", dir + "/link");
    fs::create_symlink("ghost", dir + "/dangling");
    fs::create_directory(dir + "/dir");
    writeText(dir + "/rootfile", "root");
    fs::create_directory(dir + "/in");
    fs::create_directory(dir + "/out");
    writeText(dir + "/in/a", "old");
    writeText(dir + "/out/o", "old");
    fs::create_symlink("../out/o", dir + "/in/toout");
    fs::create_symlink("../in/a", dir + "/out/toin");
    fs::create_symlink("in", dir + "/rdir");
    fs::create_directory(dir + "/udir");
    if (chown((dir + "/udir").c_str(), kUser, kUser) != 0) fuzzing::fail("chown failed", dir);
    writeText(dir + "/udir/own", "old");
    if (chown((dir + "/udir/own").c_str(), kUser, kUser) != 0) fuzzing::fail("chown failed", dir);
    userLink("own", dir + "/udir/mine");
    userLink("../rootfile", dir + "/udir/steal");
    userLink("../in", dir + "/udir/up");
}

std::string slurp(const std::string& path) { return readWholeFile(path).value_or(""); }

std::vector<std::string> splitNames(const std::string& path) {
    std::vector<std::string> names;
    std::stringstream in(path);
    for (std::string name; std::getline(in, name, '/');) {
        if (!name.empty()) names.push_back(name);
    }
    if (!path.empty() && path.back() == '/') names.push_back(".");
    return names;
}

std::string joinLocation(const std::vector<std::string>& location) {
    std::string path;
    for (const auto& name : location) path += "/" + name;
    return path.empty() ? "/" : path;
}

// The reference: what a write to a path may touch.
enum class Decision { kWrite, kLinkRefused, kOtherFailure };

// Walks the names of path onto location (absolute names from "/"); last tells whether the
// path's last name ends the whole target path. reached is the owner of what was reached last.
Decision walk(std::vector<std::string>& location, const std::string& path, bool last,
              uid_t& reached, int& hops, bool& found) {
    if (path.empty()) return Decision::kOtherFailure;
    if (path[0] == '/') location.clear();
    std::vector<std::string> names = splitNames(path);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        bool final = last && i + 1 == names.size();
        struct stat st {};
        if (name == "." || name == "..") {
            if (name == ".." && !location.empty()) location.pop_back();
            lstat(joinLocation(location).c_str(), &st);
            reached = st.st_uid;
            if (final) return Decision::kOtherFailure;
            continue;
        }
        std::string here = joinLocation(location);
        std::string full = (here == "/" ? "" : here) + "/" + name;
        if (lstat(full.c_str(), &st) != 0) {
            if (errno != ENOENT || !final) return Decision::kOtherFailure;
            struct stat parent {};
            lstat(here.c_str(), &parent);
            reached = parent.st_uid;
            location.push_back(name);
            found = true;
            return Decision::kWrite;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++hops > 40) return Decision::kOtherFailure;
            std::string text = fs::read_symlink(full).string();
            Decision inner = walk(location, text, final, reached, hops, found);
            if (inner != Decision::kWrite) return inner;
            if (st.st_uid != 0 && st.st_uid != reached) return Decision::kLinkRefused;
            if (final) return Decision::kWrite;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            location.push_back(name);
            reached = st.st_uid;
            if (final) return Decision::kOtherFailure;
            continue;
        }
        if (!final || !S_ISREG(st.st_mode)) return Decision::kOtherFailure;
        location.push_back(name);
        reached = st.st_uid;
        found = true;
        return Decision::kWrite;
    }
    return last && !found ? Decision::kOtherFailure : Decision::kWrite;
}

struct Reference {
    Decision decision;
    std::string file;  // where the write goes, for kWrite
    bool outside;      // refused by managed_paths (when set)
};

Reference decide(const std::string& path, const std::vector<std::string>& managed) {
    std::vector<std::string> location = splitNames(fuzzing::scratchDir());
    uid_t reached = 0;
    int hops = 0;
    bool found = false;
    Reference out{walk(location, path, true, reached, hops, found), joinLocation(location), true};
    if (out.decision == Decision::kWrite && path[0] == '/') {
        for (const std::string& name : splitNames(path)) {
            if (name == "..") return out;
        }
        for (const auto& directory : managed) {
            std::vector<std::string> names = splitNames(directory);
            if (names.size() < location.size() &&
                std::equal(names.begin(), names.end(), location.begin())) {
                out.outside = false;
            }
        }
    }
    return out;
}

// The entries that reach the "Checking file" line, in order: objects with the three members
// as strings and a non-empty path and content; the first member of another type ends them.
std::vector<const json*> checkedEntries(const json& updates) {
    std::vector<const json*> entries;
    if (!updates.is_object()) return entries;
    auto configs = updates.find("configs");
    if (configs == updates.end()) return entries;
    for (const json& entry : *configs) {
        if (!entry.is_object() || !entry.contains("target_path") || !entry.contains("content") ||
            !entry.contains("hash")) {
            continue;
        }
        if (!entry["target_path"].is_string() || !entry["content"].is_string() ||
            !entry["hash"].is_string()) {
            break;
        }
        if (entry["target_path"].get_ref<const std::string&>().empty() ||
            entry["content"].get_ref<const std::string&>().empty()) {
            continue;
        }
        entries.push_back(&entry);
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    if (chdir(fuzzing::scratchDir().c_str()) != 0) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool debug = data[0] & 1;
    std::vector<std::string> managed;
    if (data[0] & 2) managed.push_back(fuzzing::scratchDir() + "/in");
    if (data[0] & 4) managed.push_back(fuzzing::scratchDir() + "/udir");
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    json updates;
    try {
        updates = parseConfigUpdates(body, debug);
    } catch (...) {
        fuzzing::fail("parseConfigUpdates threw", body);
    }
    std::set<std::string> commands;
    if (updates.is_object()) {
        auto configs = updates.find("configs");
        if (configs != updates.end() && (configs->is_array() || configs->is_object())) {
            for (json& entry : *configs) rewriteEntry(entry, commands);
        }
    }

    makeFixtures();
    const std::string& dir = fuzzing::scratchDir();
    const std::string log = dir + "/agent.log";
    logFilePath = log;
    ManagedFilesSettings files;
    files.managedPaths = managed;
    std::vector<std::string> ran;
    CommandRunner record = [&ran](const std::string& command, bool) {
        ran.push_back(command);
        return true;
    };
    try {
        applyConfigUpdates(updates, debug, record, nullptr, files);
    } catch (const json::type_error&) {
        // A member of the wrong type ends the stage; the files must still be whole.
    } catch (...) {
        fuzzing::fail("applyConfigUpdates threw something other than a type error", body);
    }
    logFilePath = "/dev/null";
    for (size_t i = 0; i < ran.size(); ++i) {
        if (!commands.count(ran[i])) fuzzing::fail("a command no entry sent ran: " + ran[i], body);
        if (i > 0 && !(ran[i - 1] < ran[i])) {
            fuzzing::fail("commands ran twice or out of byte order: " + ran[i], body);
        }
    }

    // Each "Checking file" line opens an entry; its outcome line follows before the next one.
    std::vector<const json*> entries = checkedEntries(updates);
    std::map<std::string, std::string> expected = {{dir + "/f0", "old"},
                                                   {dir + "/rootfile", "root"},
                                                   {dir + "/in/a", "old"},
                                                   {dir + "/out/o", "old"},
                                                   {dir + "/udir/own", "old"}};
    std::ifstream lines(log);
    size_t next = 0;
    const json* open = nullptr;
    for (std::string line; std::getline(lines, line);) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        size_t second = line.find(" - ", dash + 3);
        if (second == std::string::npos) continue;
        std::string message = line.substr(second + 3);
        if (startsWith(message, "Checking file: ")) {
            if (next >= entries.size()) fuzzing::fail("more checked entries than expected", body);
            open = entries[next++];
            if (message != "Checking file: " + (*open)["target_path"].get<std::string>())
                fuzzing::fail("entries checked out of order: " + message, body);
            continue;
        }
        bool updated = startsWith(message, "Updated ");
        bool outside = startsWith(message, "Refusing to write ");
        bool failed = startsWith(message, "Failed to write to ");
        if (!updated && !outside && !failed) continue;
        if (!open) fuzzing::fail("an outcome without its entry: " + message, body);
        const std::string path = (*open)["target_path"];
        Reference ref = decide(path, managed);
        bool limited = !managed.empty();
        bool wantOutside = limited && (ref.decision != Decision::kWrite || ref.outside);
        bool wantUpdated = ref.decision == Decision::kWrite && !(limited && ref.outside);
        std::string linkLine = "Failed to write to " + path +
                               ": refusing to follow a symbolic link owned by uid 65534";
        if (updated != wantUpdated) fuzzing::fail("agent and reference differ on " + path, body);
        if (outside && !wantOutside) fuzzing::fail("refused as outside: " + path, body);
        if (limited && ref.decision == Decision::kWrite && ref.outside && !outside)
            fuzzing::fail("not refused as outside: " + path + ": " + message, body);
        // With managed_paths set, a path that does not resolve may be either refused as outside
        // or failed, depending on where its resolution stopped.
        if (!limited && ref.decision == Decision::kLinkRefused && message != linkLine)
            fuzzing::fail("the link rule should refuse " + path + ": " + message, body);
        if (failed && ref.decision == Decision::kOtherFailure && message == linkLine)
            fuzzing::fail("the link rule refused " + path, body);
        if (updated) expected[ref.file] = (*open)["content"];
        open = nullptr;
    }

    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().filename();
        if (startsWith(name, ".kestro-"))
            fuzzing::fail("temporary file left behind: " + entry.path().string(), body);
    }
    for (const auto& [path, content] : expected) {
        if (slurp(path) != content) fuzzing::fail(path + " does not hold what was written", body);
    }
    for (const char* link : {"link", "dangling", "in/toout", "out/toin", "rdir", "udir/mine",
                             "udir/steal", "udir/up"}) {
        if (!fs::is_symlink(dir + "/" + link)) fuzzing::fail(std::string(link) + " changed", body);
    }
    if (!fs::is_directory(dir + "/dir") || fs::exists(dir + "/missing")) {
        fuzzing::fail("the directory fixtures changed", body);
    }
    return 0;
}
