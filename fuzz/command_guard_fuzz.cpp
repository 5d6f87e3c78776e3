// The command guard against the two patterns that define it, run by std::regex. libstdc++'s
// matcher recurses once per character, so the reference only judges inputs short enough for
// its stack; longer inputs still go through the guard, which must not crash on any length.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "remote_actions.h"

namespace {

const size_t kReferenceLimit = 1024;

bool referenceAllows(const std::string& command) {
    static const std::regex forbidden("[;&|><`$()]");
    static const std::regex allowed(
        R"(^\s*(csf|imunify[0-9]*-agent|systemctl|service|/scripts/).*)");
    return !std::regex_search(command, forbidden) && std::regex_match(command, allowed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quietAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string command(reinterpret_cast<const char*>(data), size);
    bool allowed = isCommandAllowed(command);
    if (size <= kReferenceLimit && allowed != referenceAllows(command)) {
        fuzzing::fail(std::string("guard says ") + (allowed ? "allowed" : "refused") +
                          ", the patterns say the opposite",
                      command);
    }
    return 0;
}
