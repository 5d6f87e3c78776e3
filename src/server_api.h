// The management server as the agent sees it: every HTTPS request goes through the request
// frame here (fresh client, standard headers, verified TLS on port 443, redirects that never
// leave https), plus the form post `apiRequest` and the blocklist reports of report mode.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The agent's version, sent in the identification headers and form fields.
extern const char kAgentVersion[];
// The agent's identification, sent as "agent".
extern const char kAgentName[];

// A header list in sending order; names may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the server answered.
struct HttpResponse {
    int status = 0;
    HeaderList headers;
    std::string body;
};

// A request's outcome: a response, or none (no connection, TLS or certificate failure,
// time-out, broken connection, a redirect that may not or cannot be followed).
using RequestResult = std::optional<HttpResponse>;

// Form parameters: ordered by key, equal keys in insertion order.
using Params = std::multimap<std::string, std::string>;

// The standard headers with the token; "Content-Type: application/json" appended when asked.
HeaderList standardHeaders(const std::string& token, bool jsonContentType);

// GET https://<server><path> with the standard headers.
RequestResult getRequest(const std::string& server, const std::string& token,
                         const std::string& path, bool jsonContentType);

// POST https://<server><path> with the standard headers and body sent as contentType.
RequestResult postRequest(const std::string& server, const std::string& token,
                          const std::string& path, const std::string& body,
                          const std::string& contentType, bool jsonContentType);

// Percent-encodes every byte except ASCII letters, digits and - _ . ! ~ * ' ( ).
std::string percentEncode(const std::string& value);

// key=value pairs in parameter order joined by "&", values percent-encoded.
std::string buildFormBody(const Params& params);

// Posts params as a form; returns the response only for status 200, logging every other
// outcome at ERROR. With debug set, first lists the request at DEBUG with the token masked.
RequestResult apiRequest(const std::string& server, const std::string& token,
                         const std::string& path, Params params, bool debug);

// Reports a blocked IP with its description; true when the server took it (status 200).
bool blockIp(const std::string& server, const std::string& token, const std::string& ip,
             const std::string& description, bool debug);

// Reports an unblocked IP; true when the server took it (status 200).
bool unblockIp(const std::string& server, const std::string& token, const std::string& ip,
               bool debug);
