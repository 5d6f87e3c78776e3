// A second, deliberately naive reading of the command guard's rules, for the guard's fuzz
// target and its tests to compare against: std::regex and a plain split where the agent walks
// the characters once. libstdc++'s matcher recurses once per character, so it only judges
// short commands (a few kilobytes at most).
#pragma once

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace guard_reference {

// What the guard should answer about the command when allowed_commands holds allowed (empty:
// not set).
inline bool allows(const std::string& command, const std::vector<std::string>& allowed) {
    // The two patterns the guard started from: no forbidden character; an allowed prefix after
    // the leading white space and no line break after it ("." stops at one).
    static const std::regex forbidden("[;&|><`$()]");
    static const std::regex prefix(
        R"(^\s*(csf|imunify[0-9]*-agent|systemctl|service|/scripts/).*)");
    if (std::regex_search(command, forbidden) || !std::regex_match(command, prefix)) return false;

    // The program and the word after it, split at blanks and tabs.
    static const std::regex words(R"(^\s*([^ \t]*)[ \t]*([^ \t]*))");
    std::smatch match;
    if (!std::regex_search(command, match, words)) return false;
    const std::string program = match[1];
    const std::string next = match[2];

    static const std::regex programChars("[A-Za-z0-9._+/-]+");
    if (!std::regex_match(program, programChars)) return false;

    // Every segment of the program's path, the one before an absolute path's first slash
    // aside, is a real name.
    std::string path = program[0] == '/' ? program.substr(1) : program;
    for (size_t start = 0;;) {
        size_t slash = path.find('/', start);
        std::string segment =
            path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }

    static const std::regex serviceName("[A-Za-z0-9@._:-]+");
    if (program == "service" && !next.empty() &&
        (!std::regex_match(next, serviceName) || next == "." || next == "..")) {
        return false;
    }

    if (allowed.empty()) return true;
    if (std::find(allowed.begin(), allowed.end(), program) == allowed.end()) return false;
    if (program != "systemctl" && program != "service") return true;

    // A listed systemctl or service controls services and does nothing else.
    std::vector<std::string> rest;
    static const std::regex word("[^ \t]+");
    std::string after = command.substr(command.find(program) + program.size());
    for (auto it = std::sregex_iterator(after.begin(), after.end(), word);
         it != std::sregex_iterator(); ++it) {
        rest.push_back(it->str());
    }
    static const std::regex verb(
        "start|stop|restart|reload|try-restart|reload-or-restart|try-reload-or-restart|"
        "is-active|status");
    static const std::regex unit("[A-Za-z0-9@._:][A-Za-z0-9@._:-]*");
    auto isUnit = [](const std::string& name) {
        return std::regex_match(name, unit) && name != "." && name != "..";
    };
    if (program == "service") {
        return rest.size() == 2 && isUnit(rest[0]) && std::regex_match(rest[1], verb);
    }
    if (rest.size() < 2 || !std::regex_match(rest[0], verb)) return false;
    return std::all_of(rest.begin() + 1, rest.end(), isUnit);
}

}  // namespace guard_reference
