// The update response on any body, parsed and then applied for real, inside a scratch
// directory: every "target_path" is mapped onto a small set of fixture paths there (plain
// files, a symbolic link, a dangling link, a directory, a path whose parent is missing), and the
// post-update commands go to a recording runner, so nothing reaches a shell. Afterwards no
// temporary file may be left behind, the link and the directory must still be what they were,
// every file must hold nothing or exactly the content of one entry, and the commands handed to
// the runner must be distinct, in byte order, and each one an entry's command.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "file_io.h"
#include "fuzz_support.h"
#include "managed_files.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* const kFixtures[] = {"f0", "f1", "f2", "f3", "link", "dangling", "dir", "missing/x"};

std::string fixturePath(const std::string& original) {
    const size_t count = sizeof kFixtures / sizeof kFixtures[0];
    return fuzzing::scratchDir() + "/" + kFixtures[std::hash<std::string>()(original) % count];
}

void rewriteEntry(json& entry, std::set<std::string>& contents, std::set<std::string>& commands) {
    if (!entry.is_object()) return;
    auto path = entry.find("target_path");
    if (path != entry.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
        *path = fixturePath(*path);
    }
    auto content = entry.find("content");
    if (content != entry.end() && content->is_string()) contents.insert(*content);
    auto command = entry.find("post_update_command");
    if (command != entry.end() && command->is_string()) commands.insert(*command);
}

void makeFixtures() {
    const std::string& dir = fuzzing::scratchDir();
    fuzzing::emptyDirectory(dir);
    std::ofstream(dir + "/f0") << "old";
    fs::create_symlink("f1", dir + "/link");
    fs::create_symlink("ghost", dir + "/dangling");
    fs::create_directory(dir + "/dir");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool debug = data[0] & 1;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    json updates;
    try {
        updates = parseConfigUpdates(body, debug);
    } catch (...) {
        fuzzing::fail("parseConfigUpdates threw", body);
    }

    std::set<std::string> contents = {"old"};
    std::set<std::string> commands;
    if (updates.is_object()) {
        auto configs = updates.find("configs");
        if (configs != updates.end()) {
            if (configs->is_array() || configs->is_object()) {
                for (json& entry : *configs) rewriteEntry(entry, contents, commands);
            }
        }
    }

    makeFixtures();
    std::vector<std::string> ran;
    CommandRunner record = [&ran](const std::string& command, bool) {
        ran.push_back(command);
        return true;
    };
    try {
        applyConfigUpdates(updates, debug, record);
    } catch (const json::type_error&) {
        // A member of the wrong type ends the stage; the files must still be whole.
    } catch (...) {
        fuzzing::fail("applyConfigUpdates threw something other than a type error", body);
    }

    const std::string& dir = fuzzing::scratchDir();
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename();
        if (!name.empty() && name[0] == '.')
            fuzzing::fail("temporary file left behind: " + name, body);
        if (entry.is_regular_file() && !entry.is_symlink() &&
            !contents.count(readWholeFile(entry.path()).value_or(""))) {
            fuzzing::fail("file " + name + " holds content no entry sent", body);
        }
    }
    if (!fs::is_symlink(dir + "/link") || !fs::is_symlink(dir + "/dangling")) {
        fuzzing::fail("a link was replaced by a file", body);
    }
    if (!fs::is_directory(dir + "/dir") || fs::exists(dir + "/missing")) {
        fuzzing::fail("the directory fixtures changed", body);
    }
    for (size_t i = 0; i < ran.size(); ++i) {
        if (!commands.count(ran[i])) fuzzing::fail("a command no entry sent ran: " + ran[i], body);
        if (i > 0 && !(ran[i - 1] < ran[i])) {
            fuzzing::fail("commands ran twice or out of byte order: " + ran[i], body);
        }
    }
    return 0;
}
