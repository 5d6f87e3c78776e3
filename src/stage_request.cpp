#include "stage_request.h"

#include <ctime>

#include "file_io.h"
#include "log.h"
#include "request_target.h"
#include "stop_request.h"

namespace {

// A stage reads its answers as JSON; a web server's own page (an error document, a maintenance
// page behind a redirect) would otherwise show only as the parser's error. Said only when the
// type is not JSON and the body does not even begin as JSON, so an answer that parses is never
// warned about.
void warnIfNotJson(const HttpResponse& response, bool debug) {
    std::string type;
    for (const auto& [name, value] : response.headers) {
        if (lowerCase(name) == "content-type") type = value;
    }
    std::string media = lowerCase(type.substr(0, type.find(';')));
    media.erase(media.find_last_not_of(" \t") + 1);
    const std::string suffix = "+json";
    bool json = media == "application/json" ||
                (media.size() > suffix.size() &&
                 media.compare(media.size() - suffix.size(), suffix.size(), suffix) == 0);
    size_t first = response.body.find_first_not_of(" \t\r\n");
    if (json || (first != std::string::npos &&
                 std::string("{[").find(response.body[first]) != std::string::npos)) {
        return;
    }
    if (type.size() > 100) type = type.substr(0, 100) + "...";
    std::string line =
        "The answer from " + response.url + " is not JSON (" +
        (type.empty() ? std::string("no Content-Type") : "Content-Type: " + printable(type)) + ")";
    if (!response.redirectedFrom.empty())
        line += ", after a redirect from " + response.redirectedFrom;
    logMessage("WARNING", line, debug);
}

// Replaces the first mark; a text without one comes back unchanged. With 403, "HTTP {status}"
// becomes "HTTP 403".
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
    if (!result) {
        if (report && lastRequestFailedAtProxy()) report->proxyFailed = true;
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
    warnIfNotJson(*result, debug);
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
