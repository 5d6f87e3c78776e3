#include "stage_request.h"

#include "log.h"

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
    if (!result) {
        logMessage("ERROR", words.noResponseLog, debug);
        // The cause the log's "Request failed" line gave, for the status file and Status=. An
        // answer the agent refused came from a server that answered: a refusal, which does not
        // back off.
        if (lastRequestRefused()) {
            noteRefusedAnswer(report);
            noteStageFailure(report, "answer refused (" + lastRequestFailure() + ")");
        } else {
            noteResponse(report, std::nullopt);
            noteStageFailure(report, words.noResponseNote + " (" + lastRequestFailure() + ")");
        }
        return std::nullopt;
    }
    noteResponse(report, result->status);
    if (result->status != 200) {
        logMessage("ERROR", withStatus(words.httpErrorLog, result->status), debug);
        noteStageFailure(report, withStatus(words.httpErrorNote, result->status));
        warnIfTokenRefused(result->status, debug);
        return std::nullopt;
    }
    return std::move(result->body);
}
