#include "stage_request.h"

#include "log.h"
#include "stop_request.h"

namespace {

std::string withStatus(std::string text, int status) {
    const std::string mark = "{status}";
    size_t at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), std::to_string(status));
    return text;
}

}  // namespace

std::optional<std::string> stageAnswer(RequestResult result, const RequestWording& words,
                                       bool debug, CycleReport* report) {
    // A request the stop cut short says nothing about the server, and is no failure: the
    // "Request failed" line told what was cut.
    if (!result && stopRequested()) return std::nullopt;
    noteResponse(report, result ? std::optional<int>(result->status) : std::nullopt);
    if (!result) {
        if (report && lastRequestFailedAtProxy()) report->proxyFailed = true;
        logMessage("ERROR", words.noResponseLog, debug);
        // The cause the log's "Request failed" line gave, for the status file and Status=.
        noteStageFailure(report, words.noResponseNote + " (" + lastRequestFailure() + ")");
        return std::nullopt;
    }
    if (result->status != 200) {
        logMessage("ERROR", withStatus(words.httpErrorLog, result->status), debug);
        noteStageFailure(report, withStatus(words.httpErrorNote, result->status));
        warnIfTokenRefused(result->status, debug);
        return std::nullopt;
    }
    return std::move(result->body);
}
