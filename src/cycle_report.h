// The report of one check cycle: what each stage did, the six counters, and how the cycle's
// requests fared. The stages are handed the report beside their CommandRunner and write their
// outcome into it; status renders it. Nothing of it is process-wide.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// What the stages of one cycle did; the stages add to it at their log points.
struct CycleCounters {
    int commandsRun = 0;      // admitted by the guard and started
    int commandsBlocked = 0;  // refused by the guard
    int commandsFailed = 0;   // started, and failed or timed out
    int unblocksDone = 0;     // unblock requests carried out on this host
    int filesUpdated = 0;
    int filesFailed = 0;
};

// Stopped: a stop was asked for while the stage ran, and it ended early or left work out.
enum class StageState { Skipped, Ok, Failed, Stopped };

// One stage's outcome in a cycle.
struct StageOutcome {
    std::string name;
    StageState state = StageState::Skipped;
    std::string reason;  // why it failed
};

// One check cycle, as the stages report it and as it ended.
struct CycleReport {
    std::time_t start = 0;
    std::time_t end = 0;
    std::vector<StageOutcome> stages;
    CycleCounters counts;
    // Some request of the cycle got no response at all (no connection, time-out, cut answer).
    bool noResponse = false;
    // Some request of the cycle got an HTTP status of 500 or more.
    bool serverError = false;
    // Answers that came and were refused (a redirect to a non-https location, an encoding not
    // asked for, a body over the bounds): the server answered, so no reason to back off.
    int refusedAnswers = 0;
    // Some request of the cycle got no response because the https_proxy failed.
    bool proxyFailed = false;
    // A stop was asked for while the cycle ran: what it cut short is no failure.
    bool stopped = false;
    // The stage that runs now (an index into stages); none between stages.
    std::optional<size_t> running;
    CycleCounters atStageStart;  // the counts when the running stage began
    // True when every stage ran and none failed.
    bool good() const;
    // True when a stop cut the cycle short and no stage failed before it: neither good nor a
    // failure.
    bool cutByStop() const;
    // The server failed a request of the cycle (no response, or 500 and up): what the pause
    // backs off from; a server that refuses is no reason to wait longer.
    bool serverFailed() const { return noResponse || serverError; }
};

// A report with a stage of each name (all skipped), started now.
CycleReport startCycleReport(const std::vector<std::string>& stageNames);

// Starts stage index: it counts as ok until a failure is noted.
void beginStage(CycleReport& report, size_t index);

// Notes that a stop was asked for during the running stage: unless it fails, it ends
// stopped.
void noteStop(CycleReport& report);

// Ends the running stage: failed commands and failed file writes during it fail it too.
void endStage(CycleReport& report);

// Ends the cycle: its end time; no stage runs after this.
void endCycleReport(CycleReport& report);

// Marks the running stage as failed for reason; the first reason of a stage is kept. Without
// a report (a stage called on its own) or outside a stage it does nothing.
void noteStageFailure(CycleReport* report, const std::string& reason);

// Takes one request's outcome into the report: status is none when no response came.
void noteResponse(CycleReport* report, std::optional<int> status);

// Takes into the report an answer that came and was refused.
void noteRefusedAnswer(CycleReport* report);

// "1 file updated", "2 files updated".
std::string counted(long count, const char* one, const char* many, const char* rest);
