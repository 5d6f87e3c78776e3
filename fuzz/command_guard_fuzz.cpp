// The command guard against a naive second reading of its rules (command_guard_reference.h),
// with allowed_commands off and set. The reference only judges inputs short enough for
// std::regex's recursion; longer inputs still go through the guard, which must not crash or
// slow down on any length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_guard_reference.h"
#include "command_runner.h"
#include "config.h"
#include "fuzz_support.h"

namespace {

const size_t kReferenceLimit = 1024;

const char kAllowedList[] = "csf, service ,/scripts/deploy.sh,,imunify360-agent";
const std::vector<std::string> kAllowedWords = {"csf", "service", "/scripts/deploy.sh",
                                                "imunify360-agent"};

void compare(const std::string& command, const std::vector<std::string>& allowed,
             const char* setting) {
    bool verdict = isCommandAllowed(command, allowed);
    if (command.size() <= kReferenceLimit && verdict != guard_reference::allows(command, allowed)) {
        fuzzing::fail(std::string("guard says ") + (verdict ? "allowed" : "refused") +
                          " with allowed_commands " + setting + ", the reference says the opposite",
                      command);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string command(reinterpret_cast<const char*>(data), size);
    compare(command, {}, "off");
    if (splitList(kAllowedList) != kAllowedWords) {
        fuzzing::fail("allowed_commands misread", kAllowedList);
    }
    compare(command, kAllowedWords, "set");
    return 0;
}
