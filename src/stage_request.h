// What every stage does with the answer to one of its requests: a 200 answer's body goes on to
// the stage's parser; anything else is logged, noted as the stage's failure and, for a refused
// token, warned about, in one place for all of them.
#pragma once

#include <optional>
#include <string>

#include "answer_signature.h"
#include "cycle_report.h"
#include "server_api.h"

// The words one request's failures are told in; "{status}" stands for the HTTP status.
struct RequestWording {
    std::string noResponseLog;   // the ERROR line when no response came
    std::string httpErrorLog;    // the ERROR line for a status other than 200
    std::string noResponseNote;  // the stage's failure when no response came
    std::string httpErrorNote;   // the stage's failure for a status other than 200
};

// The body of result when it is a 200 answer; otherwise nullopt after the failure was logged
// at ERROR, noted for the stage in report (when given) and, for 401 or 403, the token warning
// given. The report also learns whether a response came and its status.
std::optional<std::string> stageAnswer(RequestResult result, const RequestWording& words,
                                       bool debug, CycleReport* report);

// stageAnswer for an answer a stage acts on, asked for at path. With instruction_key set, the
// body is handed on only when answer_signature accepted it; a refused answer is logged at ERROR
// ("Refusing the answer of <path>: <reason>") and noted as the stage's failure, and a document
// already acted on is told at INFO and gives nullopt with the stage ok. Unset, it is stageAnswer.
std::optional<std::string> signedStageAnswer(const std::string& path, AnswerUse use,
                                             RequestResult result, const RequestWording& words,
                                             bool debug, CycleReport* report);

// The verdict on an answer that came before (the kept list a 304 stands for), told as
// signedStageAnswer tells it: true when it may be used.
bool admitSignedAnswer(const std::string& path, AnswerUse use, const HeaderList& headers,
                       const std::string& body, bool debug, CycleReport* report);
