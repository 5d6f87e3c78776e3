// The command runner: the guard and the one road from the agent to a shell. Every command the
// server sends passes through runCommand (or runGuardedCommand); the agent's own fixed probes
// go through runProbe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Runs one command through the guard; true only when admitted and the shell reported 0.
using CommandRunner = std::function<bool(const std::string& command, bool debug)>;

// The raw wait status a shell reports when it cannot find the program.
constexpr int kCommandNotFound = 127 << 8;

// True when the command holds no shell metacharacter that chains, redirects or substitutes,
// and its first word, the program, is made of plain characters only, starts with an allowed
// program prefix, stays inside /scripts/ and, after service, names a plain service; with
// allowed_commands set, the program must also be one of its words, and a listed systemctl or
// service only controls services: "systemctl <verb> <unit>..." or "service <name> <verb>",
// the verb one of start, stop, restart, reload, try-restart, reload-or-restart,
// try-reload-or-restart, is-active and status, the names plain (no '/', no option word).
bool isCommandAllowed(const std::string& command);

// Sets allowed_commands from its comma-separated value (blanks around each word dropped); an
// empty list, the default, lets every program the fixed rules admit run. The entry point sets
// it once at start-up.
void setAllowedCommands(const std::string& list);

// The words set by setAllowedCommands; empty when none are.
const std::vector<std::string>& allowedCommands();

// Limits how long each command started here may run (0, the default: no limit). The entry
// point sets it once at start-up in every mode. At the limit the command and every process it
// started, in whatever group or session, get SIGTERM, then SIGKILL after 5 s, and it counts as
// failed (runShellTree). A command that ends in time leaves the daemons it started running.
void setCommandTimeout(int seconds);

// The limit set by setCommandTimeout, in seconds; 0 for none.
int commandTimeout();

// Runs the command through /bin/sh -c when the guard admits it, logging the outcome; true only
// when it was admitted and exited with status 0.
bool runCommand(const std::string& command, bool debug);

// runCommand with the shell's raw wait status kept; none when the guard refused the command.
std::optional<int> runGuardedCommand(const std::string& command, bool debug);

// Runs one of the agent's own fixed shell commands (no guard) under the same time limit and
// returns the raw wait status; nothing is logged but a time-out, which gives a non-zero status.
int runProbe(const std::string& command, bool debug);

// The text as one single-quoted shell word, whatever characters it holds.
std::string shellQuote(const std::string& word);
