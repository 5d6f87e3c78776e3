// The execution-check stage on any body: it must never throw, and it must hand on exactly the
// string "command" members of the "executions" entries, in order, and nothing else.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "remote_actions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the debug flag, which adds the indented dump of the document.
    bool debug = data[0] & 1;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string> ran;
    try {
        handleExecutionTargets(body, debug, [&](const std::string& command, bool) {
            ran.push_back(command);
            return true;
        });
    } catch (...) {
        fuzzing::fail("handleExecutionTargets threw", body);
    }

    std::vector<std::string> expected;
    nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    bool dumpable = true;
    if (debug && !document.is_discarded()) {
        try {
            (void)document.dump(4);
        } catch (const nlohmann::json::exception&) {
            dumpable = false;  // the stage logs the error and runs nothing
        }
    }
    if (!document.is_discarded() && dumpable && document.is_object()) {
        auto executions = document.find("executions");
        if (executions != document.end() && executions->is_array()) {
            for (const auto& entry : *executions) {
                if (!entry.is_object()) continue;
                auto command = entry.find("command");
                if (command != entry.end() && command->is_string()) expected.push_back(*command);
            }
        }
    }
    if (ran != expected) fuzzing::fail("the commands handed on differ from the document's", body);
    return 0;
}
