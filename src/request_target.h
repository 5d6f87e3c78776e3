// The targets of the agent's requests: where one hop goes, and how a redirect's Location moves
// it. A redirect never leaves https, so the token never travels in clear.
#pragma once

#include <string>

// The port every request goes to unless a redirect names another.
extern const int kHttpsPort;

// Where one hop of a request goes.
struct Target {
    std::string host;
    int port = kHttpsPort;
    std::string path;
};

// True for an IPv4 or IPv6 address literal (no brackets).
bool isIpLiteral(const std::string& host);

// The host api_url names: itself, or an IPv6 address without its brackets ("[::1]" -> "::1").
std::string serverHost(const std::string& apiUrl);

// The Host header for target when the library's own would be wrong: an IPv6 address in
// brackets (with the port unless 443); "" for a name or an IPv4 address.
std::string ipv6HostHeader(const Target& target);

// The text with ASCII letters in lower case.
std::string lowerCase(std::string text);

// Resolves a Location against the current target; "" when it was followed, else why it cannot
// be: a redirect must never leave https, so the token never travels in clear.
std::string resolveLocation(const std::string& location, Target& target);

// "https://<host>[:<port>]<path>" as the frame's failure line names a hop.
std::string urlOf(const Target& target);
