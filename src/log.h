// The agent's one diagnostic channel: timestamped lines appended to the log file, echoed in
// colour on standard output when the debug flag is set.
#pragma once

#include <string>

// Path of the log file; empty until set, and then "/var/log/kestro-agent.log" on first use.
extern std::string logFilePath;

// Appends "<local time>,<ms> - <level> - <message>\n" to logFilePath (opened and closed for
// this one line) and echoes it in colour when debug is set. Never fails to its caller.
void logMessage(const std::string& level, const std::string& message, bool debug);

// Formats one log line for the given milliseconds since the epoch, local time.
std::string formatLogLine(long long epochMillis, const std::string& level,
                          const std::string& message);
