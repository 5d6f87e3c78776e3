// The entry point: start-up, the choice between service and report mode, and the check cycle.
#pragma once

#include <string>

class ConfigParser;

// Runs the agent for the command line and returns the process exit status. In service mode it
// returns only if the cycle ends, which it does not.
int runAgent(int argc, char** argv);

// The check interval in seconds from `check_interval` (default 30); a value that is no 32-bit
// integer is logged at WARNING and gives 30.
int readCheckInterval(const ConfigParser& config, bool debug);

// One check cycle: the scheduled executions, the pending unblocks and the managed files, in
// that order. An error that escapes a stage is logged and ends the cycle early.
void runCheckCycle(const std::string& server, const std::string& token, bool debug);

// Stage 3: fetch the tracked-file list, fingerprint the files, fetch and apply the updates.
void runManagedFilesStage(const std::string& server, const std::string& token, bool debug);

// Sleeps the given number of seconds, resuming after any signal the process survives.
void pauseSeconds(int seconds);
