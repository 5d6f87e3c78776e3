// Health seen from outside the log: what each check cycle did, kept in memory for this run,
// written after each cycle to the status file (and the metrics file), printed by --status,
// and told to systemd through the notification socket.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "cycle_report.h"

// The health of this run: the last cycle and what came before it.
struct Health {
    // How the agent runs: "service" (its cycles go on) or "once" (one run's result).
    std::string mode = "service";
    std::time_t agentStarted = 0;
    int consecutiveFailed = 0;
    std::time_t lastGood = 0;  // 0: no good cycle in this run yet
    long cycles = 0;
    long failedCycles = 0;
    CycleReport last;
};

// Takes a finished cycle into the health. A cycle a stop cut short (cutByStop) is the last one
// but no failure: the failures in a row stay as they were.
void recordCycle(Health& health, const CycleReport& report);

// The status file's document.
std::string statusJson(const Health& health);

// The same figures in the Prometheus text format (node_exporter's textfile collector).
std::string metricsText(const Health& health);

// One line for systemd's STATUS=, e.g. "last cycle 12:00:31: 3 stages ok, 2 files updated".
std::string statusLine(const CycleReport& report);

// Replaces path with content through a temporary file in its directory and a rename, so a
// reader sees the old file or the new one; creates the last directory level (0755) when
// asked. False with the cause in error.
bool writeFileAtomically(const std::string& path, const std::string& content, bool makeDirectory,
                         std::string& error);

// --status: prints the status file at path for a person as of now; returns 0 when the last
// cycle was good (or was cut by a stop after no failure), 1 when it failed, 3 when there is no
// usable status or the service that wrote it has ended ("Not running: ...").

int printStatus(const std::string& path, std::time_t now, std::string& out, std::string& err);

// True when the process that wrote a status file (pid, its start in clock ticks after boot and
// the boot's id, as the file records them) still runs; an unknown start or boot is not compared.
bool writerStillRuns(long pid, long long startTicks, const std::string& bootId);

// The start of process pid in clock ticks after boot (/proc/<pid>/stat), -1 when it is gone.
long long processStartTicks(long pid);

// This boot's id (/proc/sys/kernel/random/boot_id), "" when it cannot be read.
std::string currentBootId();

// How long ago, for a person: "12 s ago", "3 min ago", "2 h 5 min ago", "3 days ago".
std::string describeAge(std::time_t then, std::time_t now);

// The notification socket systemd gave this process (NOTIFY_SOCKET), removed from the
// environment so that the commands the agent runs do not speak for it; "" when none.
std::string takeNotifySocket();

// Sends one datagram to systemd's notification socket (a path, or "@name" for an abstract
// one); false with the cause in error.
bool sendNotification(const std::string& socket, const std::string& message, std::string& error);
