// The tracked-file list on any body: parsing never throws, and building the changed-path set
// either raises a JSON type error (a list that is no object) or returns member names of
// "tracked_files" only. Paths are taken relative to an empty scratch directory, and absolute
// ones name files that do not exist there but may elsewhere: hashing only reads.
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

    nlohmann::json list;
    try {
        list = parseTrackedFiles(body, debug);
    } catch (...) {
        fuzzing::fail("parseTrackedFiles threw", body);
    }
    if (list.is_null() || ((list.is_object() || list.is_array()) && list.empty())) return 0;

    std::set<std::string> changed;
    try {
        changed = collectChangedPaths(list);
    } catch (const nlohmann::json::type_error&) {
        if (list.is_object()) fuzzing::fail("type error for a list that is an object", body);
        return 0;
    } catch (...) {
        fuzzing::fail("collectChangedPaths threw something other than a type error", body);
    }
    if (!list.is_object()) fuzzing::fail("a list that is no object gave a set", body);

    std::set<std::string> names;
    auto files = list.find("tracked_files");
    if (files != list.end()) {
        for (const auto& item : files->items()) names.insert(item.key());
    }
    for (const auto& path : changed) {
        if (!names.count(path))
            fuzzing::fail("changed path that the list does not name: " + path, body);
    }
    return 0;
}
