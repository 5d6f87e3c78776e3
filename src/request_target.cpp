// The targets of the agent's requests: the host, port and path of one hop, and how a redirect's
// Location moves them.
#include "request_target.h"

#include <arpa/inet.h>

#include <cctype>
#include <vector>

const int kHttpsPort = 443;

namespace {

// Removes "." and ".." segments from an absolute path (query kept as it is).
std::string removeDotSegments(const std::string& pathAndQuery) {
    size_t queryAt = pathAndQuery.find('?');
    std::string path = pathAndQuery.substr(0, queryAt);
    std::string query = queryAt == std::string::npos ? "" : pathAndQuery.substr(queryAt);

    std::vector<std::string> out;
    size_t pos = 1;  // past the leading "/"
    bool trailingSlash = false;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        std::string segment = path.substr(pos, next - pos);
        trailingSlash = (segment == "." || segment == "..");
        if (segment == "..") {
            if (!out.empty()) out.pop_back();
        } else if (segment != ".") {
            out.push_back(segment);
        }
        pos = next + 1;
    }
    std::string result;
    for (const auto& segment : out) result += "/" + segment;
    if (result.empty() || trailingSlash) result += "/";
    return result + query;
}

// Parses "host", "host:port", "[v6]" or "[v6]:port"; false for anything else (user info,
// an empty host, a port that is no number from 1 to 65535).
bool parseAuthority(const std::string& authority, Target& target) {
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string host = authority;
    std::string port;
    if (authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty()) return false;
    target.host = host;
    target.port = kHttpsPort;
    if (!port.empty()) {
        if (port.size() > 5) return false;
        int value = 0;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return false;
        target.port = value;
    }
    return true;
}

}  // namespace

bool isIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string serverHost(const std::string& apiUrl) {
    if (apiUrl.size() > 2 && apiUrl.front() == '[' && apiUrl.back() == ']') {
        return apiUrl.substr(1, apiUrl.size() - 2);
    }
    return apiUrl;
}

std::string ipv6HostHeader(const Target& target) {
    if (target.host.find(':') == std::string::npos || !isIpLiteral(target.host)) return "";
    std::string port = target.port == kHttpsPort ? "" : ":" + std::to_string(target.port);
    return "[" + target.host + "]" + port;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Resolves a Location against the current target; "" when it was followed, else why it cannot
// be: a redirect must never leave https, so the token never travels in clear.
std::string resolveLocation(const std::string& location, Target& target) {
    const std::string invalid = "redirect to an invalid location";
    std::string loc = location.substr(0, location.find('#'));
    if (loc.empty()) return invalid;
    for (char c : loc) {
        if (static_cast<unsigned char>(c) <= ' ') return invalid;
    }

    std::string rest;
    size_t colon = loc.find(':');
    size_t slash = loc.find('/');
    bool hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash) &&
                     colon > 0 && std::isalpha(static_cast<unsigned char>(loc[0]));
    if (hasScheme) {
        if (lowerCase(loc.substr(0, colon)) != "https") return "redirect to a non-https location";
        rest = loc.substr(colon + 1);
        if (rest.compare(0, 2, "//") != 0) return invalid;
    } else {
        rest = loc;
    }

    if (rest.compare(0, 2, "//") == 0) {
        size_t end = rest.find_first_of("/?", 2);
        std::string authority =
            rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        Target next;
        if (!parseAuthority(authority, next)) return invalid;
        std::string path = end == std::string::npos ? "/" : rest.substr(end);
        if (path[0] == '?') path = "/" + path;
        next.path = removeDotSegments(path);
        target = next;
        return "";
    }

    std::string base = target.path.substr(0, target.path.find('?'));
    if (rest[0] == '/') {
        target.path = removeDotSegments(rest);
    } else if (rest[0] == '?') {
        target.path = base + rest;
    } else {
        target.path = removeDotSegments(base.substr(0, base.rfind('/') + 1) + rest);
    }
    return "";
}

// "https://<host>[:<port>]<path>" as the frame's failure line names a hop.
std::string urlOf(const Target& target) {
    bool bracketed = target.host.find(':') != std::string::npos && isIpLiteral(target.host);
    std::string host = bracketed ? "[" + target.host + "]" : target.host;
    std::string port = target.port == kHttpsPort ? "" : ":" + std::to_string(target.port);
    return "https://" + host + port + target.path;
}
