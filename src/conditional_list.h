// The conditional tracked-file list (conditional_list=yes): the last list answer and its ETag,
// kept in memory, so that a cycle in which nothing changed on the server costs a 304 and no list.
#pragma once

#include <string>

#include "server_api.h"

// Turns the conditional list request on or off; either way what was kept is forgotten (a reload
// may have pointed the agent at another server).
void setConditionalList(bool on);
bool conditionalList();

// The header the next list request adds: If-None-Match with the kept ETag; none when the setting
// is off or nothing is kept, so the request is then exactly the unconditional one.
HeaderList listRequestHeaders();

// The kept list when result is a 304 answer and a list is kept; null otherwise (then a 304 is
// the stage's HTTP error like any status but 200).
const std::string* notModifiedList(const RequestResult& result);

// After a 200 answer that parsed: keeps body with the answer's ETag when the setting is on and
// the ETag is a usable entity tag (visible ASCII, at most 256 bytes); anything else forgets the
// kept list, so a server that sends no ETag gets unconditional requests.
void keepListAnswer(const HeaderList& headers, std::string body);

// The headers of the answer the kept list came with (empty when none is kept): with signed
// answers, the signature a 304 stands on.
const HeaderList& keptListHeaders();

// Forgets the kept list (a 200 answer that did not parse).
void forgetList();
