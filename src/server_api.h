// The management server as the agent sees it: every HTTPS request goes through the request
// frame here (a fresh client, or with reuse_connections the cycle's kept one; the standard
// headers, verified TLS on port 443, redirects that never leave https nor take the token to
// another host, limits on size and time, one line saying why a request got no response). The
// form post and the blocklist reports are in ip_reports.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "request_limits.h"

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
    std::string url;             // where the answer came from: the last hop's URL
    std::string redirectedFrom;  // the request's own URL when redirects led to url; else ""
};

// A request's outcome: a response, or none (no connection, TLS or certificate failure,
// time-out, broken connection, a redirect that may not or cannot be followed).
using RequestResult = std::optional<HttpResponse>;

// Form parameters: ordered by key, equal keys in insertion order.
using Params = std::multimap<std::string, std::string>;

// The standard headers with the token.
HeaderList standardHeaders(const std::string& token);

// The content type of the JSON requests.
extern const char kJsonContentType[];

// GET https://<server><path> with the standard headers, and Content-Type: contentType when
// one is given, and the extra headers. A request that ends without a response is logged at
// WARNING with its cause ("Request failed: GET https://<host><path>: <cause>") before it returns
// none; so is one not tried because, with reuse_connections, the server did not answer earlier
// in the cycle. A 304 is a response (not a redirect without a location) only when the extra headers
// hold If-None-Match. maxBytes, when given, limits the body below max_response_size, for
// answers small by nature.
RequestResult getRequest(const std::string& server, const std::string& token,
                         const std::string& path, bool debug = false,
                         const std::string& contentType = "", const HeaderList& extra = {},
                         size_t maxBytes = 0);

// POST https://<server><path> with the standard headers and body sent as contentType; logged
// as getRequest is when it gets no response.
RequestResult postRequest(const std::string& server, const std::string& token,
                          const std::string& path, const std::string& body,
                          const std::string& contentType, bool debug = false);

// The cause of the last request that got no response, as its "Request failed" line gave it.
const std::string& lastRequestFailure();

// Whether that request's answer came and was refused (a redirect to a non-https location or
// without one, an encoding not asked for, a head or body over the bounds): a refusal, not a
// server that failed to answer.
bool lastRequestRefused();

// True when that request failed at the https_proxy (the tunnel was not opened), not at the
// server behind it.
bool lastRequestFailedAtProxy();

// The default of max_response_size (128 MiB), as the key table gives it.
extern const size_t kDefaultMaxResponseSize;

// A max_response_size value: a plain decimal count of bytes from 1 up; none for anything else.
std::optional<size_t> parseMaxResponseSize(const std::string& value);

// The limit for value ("" when the key is not set): the value, or the default after a WARNING
// when it is not a valid size.
size_t readMaxResponseSize(const std::string& value, bool debug);

// The value --check-config shows for max_response_size: the limit, with a note when the
// configured value is invalid and the default applies.
std::string describeMaxResponseSize(const std::string& value);

// Every later response body may hold at most this many bytes; a longer one is no response.
void setMaxResponseSize(size_t bytes);
size_t maxResponseSize();

// Sets the time limits of every later request. The production values are the defaults; only
// the tests change them, because they cannot wait ten minutes for a deadline.
void setRequestTimeLimits(const RequestTimeLimits& limits);
RequestTimeLimits requestTimeLimits();

// The configuration file the agent runs with, named in the refused-token warning; set once at
// start-up by the entry point.
extern std::string configFilePath;

// After a stage's own line for an error status: for 401 one WARNING "The server refused the
// token (401); check auth_token in <configFilePath>", for 403 "The server refused the request
// (403); check the token in <configFilePath>, or the server's access rules"; nothing otherwise.
void warnIfTokenRefused(int status, bool debug);
