// The log_target setting: where the log lines go, the journal found by itself under systemd.
#pragma once

#include <optional>
#include <string>

#include "log.h"

// The target a log_target value names: "file", "journal", "both", or "auto" (both when
// standard error is the journal, else file); nullopt for any other value.
std::optional<LogTarget> parseLogTarget(const std::string& value);

// True when JOURNAL_STREAM ("<device>:<inode>", set by systemd) names the file that standard
// error is: the agent's standard error is the journal, not something it was handed on to.
bool standardErrorIsJournal();

// parseLogTarget of the configured value (empty: auto); another value is logged at WARNING
// and gives auto.
LogTarget readLogTarget(const std::string& value, bool debug);

// --check-config's problem with a log_target value, or "".
std::string logTargetProblem(const std::string& value);
