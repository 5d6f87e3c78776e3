// The tracked-file list on any body: parsing never throws, the list names exactly the members
// of the document's "tracked_files", and building the changed-path set either raises a JSON
// type error (a list that is no object) or returns member names of "tracked_files" only. Paths are
// taken relative to an empty scratch directory, and absolute ones name files that do not exist
// there but may elsewhere: hashing only reads.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "managed_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    if (chdir(fuzzing::scratchDir().c_str()) != 0) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool debug = data[0] & 1;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    TrackedFileList list;
    try {
        list = parseTrackedFiles(body, debug);
    } catch (...) {
        fuzzing::fail("parseTrackedFiles threw", body);
    }
    if (list.kind != TrackedFileList::Kind::List || list.empty) return 0;

    // The document the stream stands for: the list names exactly the members of its
    // "tracked_files", as the document's walk would.
    nlohmann::json document = nlohmann::json::parse(body);
    std::set<std::string> names;
    if (document.is_object()) {
        auto files = document.find("tracked_files");
        if (files != document.end()) {
            for (const auto& item : files->items()) names.insert(item.key());
        }
    }
    std::set<std::string> listed;
    for (const auto& entry : list.files) listed.insert(entry.first);
    if (document.is_object() && listed != names)
        fuzzing::fail("the list's paths differ from the document's", body);

    std::set<std::string> changed;
    try {
        changed = collectChangedPaths(list);
    } catch (const nlohmann::json::type_error&) {
        if (document.is_object()) fuzzing::fail("type error for a list that is an object", body);
        return 0;
    } catch (...) {
        fuzzing::fail("collectChangedPaths threw something other than a type error", body);
    }
    if (!document.is_object()) fuzzing::fail("a list that is no object gave a set", body);
    for (const auto& path : changed) {
        if (!names.count(path))
            fuzzing::fail("changed path that the list does not name: " + path, body);
    }
    return 0;
}
