// Health seen from outside the log: what each check cycle did, kept in memory for this run,
// written after each cycle to the status file (and the metrics file), printed by --status,
// and told to systemd through the notification socket.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// What the stages of the running cycle did; the stages add to it at their log points and
// the cycle resets it when it starts.
struct CycleCounters {
    int commandsRun = 0;      // admitted by the guard and started
    int commandsBlocked = 0;  // refused by the guard
    int commandsFailed = 0;   // started, and failed or timed out
    int unblocksDone = 0;     // unblock requests carried out on this host
    int filesUpdated = 0;
    int filesFailed = 0;
};

// The running cycle's counters (process-wide).
CycleCounters& cycleCounters();

// Marks the running stage as failed for reason; the first reason of a stage is kept. Outside
// a cycle (report mode, a stage called on its own) it does nothing.
void noteStageFailure(const std::string& reason);

// Marks the running cycle as one in which the server failed a request (no response, or a
// status of 500 or more). Outside a cycle it does nothing.
void noteServerFailure();

enum class StageState { Skipped, Ok, Failed };

// One stage's outcome in a cycle.
struct StageOutcome {
    std::string name;
    StageState state = StageState::Skipped;
    std::string reason;  // why it failed
};

// One check cycle as it ended.
struct CycleReport {
    std::time_t start = 0;
    std::time_t end = 0;
    std::vector<StageOutcome> stages;
    CycleCounters counts;
    // A request got no response or an HTTP status of 500 or more.
    bool serverFailed = false;
    // True when every stage ran and none failed.
    bool good() const;
};

// Makes report the cycle the stages report to, with a stage of each name (all skipped), and
// resets the counters.
void beginCycleReport(CycleReport& report, const std::vector<std::string>& stageNames);

// Starts stage index of the cycle begun last: it counts as ok until a failure is noted.
void beginStage(size_t index);

// Ends the running stage: failed commands and failed file writes during it fail it too.
void endStage();

// Ends the cycle: its end time and counts; no stage runs after this.
void endCycleReport();

// The health of this run: the last cycle and what came before it.
struct Health {
    std::time_t agentStarted = 0;
    int consecutiveFailed = 0;
    std::time_t lastGood = 0;  // 0: no good cycle in this run yet
    long cycles = 0;
    long failedCycles = 0;
    CycleReport last;
};

// Takes a finished cycle into the health.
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
// cycle was good, 1 when it failed, 3 when there is no usable status.
int printStatus(const std::string& path, std::time_t now, std::string& out, std::string& err);

// How long ago, for a person: "12 s ago", "3 min ago", "2 h 5 min ago", "3 days ago".
std::string describeAge(std::time_t then, std::time_t now);

// The notification socket systemd gave this process (NOTIFY_SOCKET), removed from the
// environment so that the commands the agent runs do not speak for it; "" when none.
std::string takeNotifySocket();

// Sends one datagram to systemd's notification socket (a path, or "@name" for an abstract
// one); false with the cause in error.
bool sendNotification(const std::string& socket, const std::string& message, std::string& error);
