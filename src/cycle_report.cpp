#include "cycle_report.h"

bool CycleReport::good() const {
    for (const StageOutcome& stage : stages) {
        if (stage.state != StageState::Ok) return false;
    }
    // A report without stages is not good, though the loop finds no fault in it.
    return !stages.empty();
}

bool CycleReport::cutByStop() const {
    if (!stopped || good()) return false;
    for (const StageOutcome& stage : stages) {
        if (stage.state == StageState::Failed) return false;
    }
    return true;
}

void noteStop(CycleReport& report) { report.stopped = true; }

CycleReport startCycleReport(const std::vector<std::string>& stageNames) {
    CycleReport report;
    report.start = std::time(nullptr);
    for (const std::string& name : stageNames) {
        StageOutcome stage;
        stage.name = name;
        report.stages.push_back(stage);
    }
    return report;
}

void beginStage(CycleReport& report, size_t index) {
    if (index >= report.stages.size()) return;
    report.running = index;
    report.stages[index].state = StageState::Ok;
    // The counters run for the whole cycle; this snapshot lets endStage subtract what earlier
    // stages added, so 3 failures then and 5 at the end give 2.
    report.atStageStart = report.counts;
}

std::string counted(long count, const char* one, const char* many, const char* rest) {
    return std::to_string(count) + " " + (count == 1 ? one : many) + rest;
}

void endStage(CycleReport& report) {
    if (!report.running) return;
    int failedCommands = report.counts.commandsFailed - report.atStageStart.commandsFailed;
    int failedFiles = report.counts.filesFailed - report.atStageStart.filesFailed;
    if (failedCommands > 0)
        noteStageFailure(&report, counted(failedCommands, "command", "commands", " failed"));
    if (failedFiles > 0) {
        noteStageFailure(&report, counted(failedFiles, "file", "files", " could not be written"));
    }
    StageOutcome& stage = report.stages[*report.running];
    if (report.stopped && stage.state == StageState::Ok) stage.state = StageState::Stopped;
    report.running.reset();
}

void endCycleReport(CycleReport& report) {
    report.end = std::time(nullptr);
    report.running.reset();
}

void noteStageFailure(CycleReport* report, const std::string& reason) {
    if (!report || !report->running) return;
    StageOutcome& stage = report->stages[*report->running];
    if (stage.state == StageState::Failed) return;
    stage.state = StageState::Failed;
    stage.reason = reason;
}

void noteResponse(CycleReport* report, std::optional<int> status) {
    if (!report) return;
    if (!status) report->noResponse = true;
    // A 404 sets neither flag, and a later success clears neither.
    if (status && *status >= 500) report->serverError = true;
}

void noteRefusedAnswer(CycleReport* report) {
    if (report) ++report->refusedAnswers;
}
