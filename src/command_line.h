// The command line, read once into one description of the invocation. Every form and option
// is a row of the tables in command_line.cpp; the usage text is made from the same rows.
#pragma once

#include <string>
#include <vector>

// What the invocation asks for.
enum class Mode {
    Service,
    Once,
    CheckConfig,
    Status,
    Backups,
    Restore,
    Block,
    Unblock,
    Help,
    Version
};

// The whole command line, as the rest of the agent uses it.
struct Invocation {
    Mode mode = Mode::Service;
    // The -c/--config path; empty when the default search is to find the file.
    std::string configPath;
    bool debug = false;
    // --once --dry-run: change nothing, run nothing, confirm nothing; --diff: show the changes.
    bool dryRun = false;
    bool diff = false;
    // --check-config --quiet: the problems alone.
    bool quiet = false;
    // --check-config --strict: warnings fail the check too (for pipelines).
    bool strict = false;
    // The words the form takes after its own word: block's IP and description, unblock's IP,
    // the path (and SHA-1) of --backups and --restore.
    std::vector<std::string> arguments;
};

// Reads the words after the program name into invocation; false with a one-line description
// of the first mistake in error (then invocation is unspecified).
bool parseCommandLine(const std::vector<std::string>& words, Invocation& invocation,
                      std::string& error);

// The usage text: every form with its options, the options, and where to read more.
std::string usageText();
