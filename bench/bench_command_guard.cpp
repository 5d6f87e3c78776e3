// The command guard's cost on multi-megabyte commands of every shape it parses, against the
// guard as it was before it judged the program word (commit 44a36d3: forbidden characters,
// prefix, line breaks), in the same run: equal time per byte at 2 and 32 MiB shows one linear
// pass.
//   cmake --build build --target bench_command_guard && build/bench/bench_command_guard
#include <chrono>
#include <cstdio>
#include <string>

#include "command_runner.h"

namespace {

// The previous guard, condensed.
bool previousGuard(const std::string& command) {
    for (char c : command) {
        switch (c) {
            case ';':
            case '&':
            case '|':
            case '>':
            case '<':
            case '`':
            case '$':
            case '(':
            case ')':
                return false;
            default:
                break;
        }
    }
    size_t at = command.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos) return false;
    size_t prefix = 0;
    for (const char* fixed : {"csf", "systemctl", "service", "/scripts/"}) {
        size_t length = std::char_traits<char>::length(fixed);
        if (command.compare(at, length, fixed) == 0) prefix = length;
    }
    return prefix > 0 && command.find_first_of("\n\r", at + prefix) == std::string::npos;
}

template <class Judge>
double bestSeconds(Judge judge, const std::string& command) {
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
        auto start = std::chrono::steady_clock::now();
        volatile bool verdict = judge(command);
        (void)verdict;
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (took < best) best = took;
    }
    return best;
}

}  // namespace

int main() {
    std::printf("%-26s %9s %12s %12s %8s\n", "shape", "MiB", "guard ns/B", "before ns/B", "ratio");
    for (size_t mib : {2, 32}) {
        const std::string body(mib << 20, 'a');
        std::string deep = "/scripts/";
        while (deep.size() < body.size()) deep += "ab/";
        deep += "x.sh";
        const struct {
            const char* name;
            std::string command;
        } shapes[] = {
            {"csf <argument>", "csf " + body},
            {"blanks, csf <argument>", std::string(mib << 19, ' ') + "csf " + body},
            {"<program word>", "csf" + body},
            {"/scripts/<deep path>", deep},
            {"service <name>", "service " + body},
        };
        for (const auto& shape : shapes) {
            double bytes = static_cast<double>(shape.command.size());
            double guard = bestSeconds(isCommandAllowed, shape.command);
            double before = bestSeconds(previousGuard, shape.command);
            std::printf("%-26s %9.1f %12.2f %12.2f %8.2f\n", shape.name, bytes / (1 << 20),
                        guard * 1e9 / bytes, before * 1e9 / bytes, guard / before);
        }
    }
    return 0;
}
