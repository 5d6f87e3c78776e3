#include "stage_request.h"

#include <ctime>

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
    noteResponse(report, result ? std::optional<int>(result->status) : std::nullopt);
    if (!result) {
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

bool admitSignedAnswer(const std::string& path, AnswerUse use, const HeaderList& headers,
                       const std::string& body, bool debug, CycleReport* report) {
    AnswerVerdict verdict = checkAnswer(path, headers, body, use, std::time(nullptr));
    switch (verdict.kind) {
        case AnswerVerdict::Kind::Accepted:
            return true;
        case AnswerVerdict::Kind::AlreadyActedOn:
            logMessage("INFO",
                       "Already acted on the answer of " + path + " (sequence " +
                           std::to_string(verdict.sequence) + "); nothing to do",
                       debug);
            return false;
        case AnswerVerdict::Kind::Refused:
            break;
    }
    logMessage("ERROR", "Refusing the answer of " + path + ": " + verdict.reason, debug);
    noteStageFailure(report, "the answer was refused: " + verdict.reason);
    return false;
}

std::optional<std::string> signedStageAnswer(const std::string& path, AnswerUse use,
                                             RequestResult result, const RequestWording& words,
                                             bool debug, CycleReport* report) {
    if (!signedAnswers()) return stageAnswer(std::move(result), words, debug, report);
    HeaderList headers;
    if (result) headers = std::move(result->headers);
    std::optional<std::string> body = stageAnswer(std::move(result), words, debug, report);
    if (!body || !admitSignedAnswer(path, use, headers, *body, debug, report)) return std::nullopt;
    return body;
}
