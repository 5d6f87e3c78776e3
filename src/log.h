// The agent's one diagnostic channel: timestamped lines appended to the log file, echoed in
// colour on standard output when the debug flag is set.
#pragma once

#include <exception>
#include <string>

// The log file when the configuration names none: "/var/log/kestro-agent.log".
extern const char kDefaultLogFile[];

// Path of the log file; empty until set, and then kDefaultLogFile on first use.
extern std::string logFilePath;

// Appends "<local time>,<ms> - <level> - <message>\n" to logFilePath (opened and closed for
// this one line) and echoes it in colour when debug is set. Never fails to its caller.
void logMessage(const std::string& level, const std::string& message, bool debug);

// Formats one log line for the given milliseconds since the epoch, local time.
std::string formatLogLine(long long epochMillis, const std::string& level,
                          const std::string& message);

// An error's own description for a log line, cut after 1 KiB (on a UTF-8 boundary, with a note
// of how much was left out). The JSON library quotes back the token it was reading, which for
// a large broken body is most of that body.
std::string errorDescription(const std::exception& error);
