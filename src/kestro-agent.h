// The entry point: start-up, the choice of mode, the check cycle, and the service loop with its
// pause and its reload on SIGHUP.
#pragma once

#include <ctime>
#include <string>

#include "cycle_report.h"
#include "managed_files.h"
#include "settings.h"  // readCheckInterval

class ConfigParser;

// Runs the agent for the command line and returns the process exit status. In service mode it
// returns after a stop (SIGTERM or SIGINT), with 0.
int runAgent(int argc, char** argv);

// One check cycle under settings: the scheduled executions, the pending unblocks and the
// managed files, in that order. An error that escapes a stage is logged and ends the cycle
// early. Returns the cycle's report: what each stage did and how its requests fared.
CycleReport runCheckCycle(const Settings& settings, bool debug);

// Stage 3: fetch the tracked-file list, fingerprint the files, fetch and apply the updates,
// the post-update commands handed to run; the outcome goes to report, when given.
void runManagedFilesStage(const std::string& server, const std::string& token, bool debug,
                          const CommandRunner& run = runCommand, CycleReport* report = nullptr,
                          const ManagedFilesSettings& files = {});

// Installs the SIGHUP handler (SA_RESTART, so nothing in flight is disturbed) that asks for
// the configuration to be read again between two cycles.
void installReloadHandler();

// True when a SIGHUP came since the last call; clears the request.
bool takeReloadRequest();

// Sleeps until the CLOCK_MONOTONIC deadline. Returns true at once, or as soon as one arrives,
// when a reload is asked for; returns false at once when a stop is asked for; other signals
// the process survives do not shorten the sleep.
bool pauseUntil(const timespec& deadline);
