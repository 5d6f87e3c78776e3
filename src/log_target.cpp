/*
 * Turns the log_target setting into a LogTarget: parseLogTarget decides for both the reader and
 * the config check, and looks at standard error for "auto" alone.
 */
#include "log_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

std::optional<LogTarget> parseLogTarget(const std::string& value) {
    if (value == "file") return LogTarget::File;
    if (value == "journal") return LogTarget::Journal;
    if (value == "both") return LogTarget::Both;
    if (value == "auto") return standardErrorIsJournal() ? LogTarget::Both : LogTarget::File;
    return std::nullopt;
}

bool standardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0') return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    // A child of the service inherits the variable with a standard error of its own; only the
    // very stream systemd set up counts.
    std::string expected = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                           std::to_string(static_cast<unsigned long long>(st.st_ino));
    // With st_dev 8 and st_ino 1234, only the exact text "8:1234" matches.
    return expected == stream;
}

LogTarget readLogTarget(const std::string& value, bool debug) {
    std::optional<LogTarget> target = parseLogTarget(value.empty() ? "auto" : value);
    if (target) return *target;
    // Dereferenced unchecked, since "auto" gives a target either way.
    LogTarget fallback = *parseLogTarget("auto");
    // Set before logging, so that the warning itself already goes to the fallback target.
    setLogTarget(fallback);
    logMessage("WARNING", "Invalid 'log_target' in config. Using default (auto).", debug);
    return fallback;
}

std::string logTargetProblem(const std::string& value) {
    // An empty value is a problem here, while readLogTarget takes it as "auto".
    if (parseLogTarget(value)) return "";
    return "must be file, journal, both or auto";
}
