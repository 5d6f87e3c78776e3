// The command runner: the guard and the one road from the agent to a shell. Every command the
// server sends passes through the runner of commandRunnerFor (or runGuardedCommand); the
// agent's own fixed probes go through runProbe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cycle_report.h"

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
// allowedPrograms are the allowed_commands words; empty lets every program the fixed rules admit.
bool isCommandAllowed(const std::string& command,
                      const std::vector<std::string>& allowedPrograms = {});

// What the settings give every command the agent starts.
struct CommandLimits {
    // allowed_commands, as splitList reads it; empty: the fixed rules alone
    std::vector<std::string> allowedPrograms;
    // command_timeout: how long each command may run (0: no limit). At the limit the command
    // and every process it started, in whatever group or session, get SIGTERM, then SIGKILL
    // after 5 s (in the command's own cgroup, where the agent has one delegated: cgroup.kill),
    // and it counts as failed (runShellTree). A command that ends in time leaves the daemons it
    // started running.
    int timeoutSeconds = 0;
};

// Runs the command through /bin/sh -c when the guard admits it under limits, logging the
// outcome and counting it in report (when given); the shell's raw wait status, none when the
// guard refused the command.
std::optional<int> runGuardedCommand(const std::string& command, bool debug,
                                     const CommandLimits& limits = {},
                                     CycleReport* report = nullptr);

// runGuardedCommand with no allowed_commands, no time limit and no report; true only when the
// command was admitted and exited with status 0.
bool runCommand(const std::string& command, bool debug);

// The runner the stages of one cycle get: runGuardedCommand under limits, counted in report.
// The report must outlive the runner.
CommandRunner commandRunnerFor(const CommandLimits& limits, CycleReport* report);

// Runs one of the agent's own fixed shell commands (no guard) under the time limit and returns
// the raw wait status; nothing is logged but a time-out, which gives a non-zero status.
int runProbe(const std::string& command, bool debug, int timeoutSeconds = 0);

// The text as one single-quoted shell word, whatever characters it holds.
std::string shellQuote(const std::string& word);
