// The agent's one diagnostic channel: timestamped lines appended to the log file, echoed on
// standard output when the debug flag is set (in colour on a terminal).
#pragma once

#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

// The log file when the configuration names none: "/var/log/kestro-agent.log".
extern const char kDefaultLogFile[];

// Path of the log file; empty until set, and then kDefaultLogFile on first use.
extern std::string logFilePath;

// Longest message written as it is; a longer one is cut on a UTF-8 boundary and ends with
// " ... (<n> more bytes)".
constexpr size_t kMaxLogMessageBytes = 64 * 1024;

// Appends "<local time>,<ms> - <level> - <message>\n" to logFilePath with one write, the
// message's control characters escaped (\n, \r, \t, \e, else \xHH) so that it stays one line,
// and cut after kMaxLogMessageBytes. A new log is created 0640. When the log cannot be opened
// or written, or (run as root) is a link, no regular file, not root's or has a second name,
// the line goes to standard error instead, the cause noted there once. With debug set the line is
// also echoed on standard output, coloured by level only when that is a terminal and NO_COLOR is
// unset or empty. Never fails to its caller.
void logMessage(const std::string& level, const std::string& message, bool debug);

// logMessage for each (level, message) in order, to the file in one write with one check of
// the log's inode: what a group of file writes logs when it is done.
void logMessages(const std::vector<std::pair<const char*, std::string>>& lines, bool debug);

// logMessage, and the line on standard error as well (once, however else it gets there): for
// the refusals a person starting the agent must see.
void logMessageToStandardErrorToo(const std::string& level, const std::string& message, bool debug);

// Where the lines go: the log file (as described above), the journal (standard error, each
// line "<N><level> - <message>" with N its syslog priority: 3 ERROR, 4 WARNING, 6 INFO,
// 7 DEBUG), or both. The file until set.
enum class LogTarget { File, Journal, Both };
void setLogTarget(LogTarget target);

// Tells the log that standard error is the journal (JOURNAL_STREAM names it): every line it
// writes there then starts with its syslog priority ("<3>", "<4>", ...). Off until set.
void setStandardErrorIsJournal(bool on);

// Writes text as one line to standard error, with level's priority prefix when that is the
// journal; control characters escaped and cut as a log message is, so that it stays one line.
void writeStandardErrorLine(const std::string& level, const std::string& text);

// In the foreground modes: every ERROR line goes to standard error as well when that is a
// terminal (and the line is not there already). Off until set.
void setErrorsToTerminal(bool on);

// logMessage for prefix followed by the document indented by four: the dump keeps its own line
// breaks (the JSON strings in it are escaped already), and no more of it than the cut keeps is
// ever held in memory.
void logDump(const std::string& level, const std::string& prefix, const nlohmann::json& document,
             bool debug);

// Formats one log line for the given milliseconds since the epoch, local time.
std::string formatLogLine(long long epochMillis, const std::string& level,
                          const std::string& message);

// An error's own description for a log line, cut after 1 KiB (on a UTF-8 boundary, with a note
// of how much was left out). The JSON library quotes back the token it was reading, which for
// a large broken body is most of that body.
std::string errorDescription(const std::exception& error);
