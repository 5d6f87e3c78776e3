#include "server_api.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "log.h"
#include "version.h"

const char kAgentVersion[] = KESTRO_VERSION;
const char kAgentName[] = "kestro-agent";

namespace {

const int kHttpsPort = 443;
const int kMaxRedirects = 20;
const char kTokenMask[] = "********";

// Where one hop of a request goes.
struct Target {
    std::string host;
    int port = kHttpsPort;
    std::string path;
};

bool isIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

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

// Resolves a Location against the current target. False when it cannot be followed or would
// leave https: the token must never travel in clear.
bool resolveLocation(const std::string& location, Target& target) {
    std::string loc = location.substr(0, location.find('#'));
    if (loc.empty()) return false;
    for (char c : loc) {
        if (static_cast<unsigned char>(c) <= ' ') return false;
    }

    std::string rest;
    size_t colon = loc.find(':');
    size_t slash = loc.find('/');
    bool hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash) &&
                     colon > 0 && std::isalpha(static_cast<unsigned char>(loc[0]));
    if (hasScheme) {
        if (lowerCase(loc.substr(0, colon)) != "https") return false;
        rest = loc.substr(colon + 1);
        if (rest.compare(0, 2, "//") != 0) return false;
    } else {
        rest = loc;
    }

    if (rest.compare(0, 2, "//") == 0) {
        size_t end = rest.find_first_of("/?", 2);
        std::string authority =
            rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        Target next;
        if (!parseAuthority(authority, next)) return false;
        std::string path = end == std::string::npos ? "/" : rest.substr(end);
        if (path[0] == '?') path = "/" + path;
        next.path = removeDotSegments(path);
        target = next;
        return true;
    }

    std::string base = target.path.substr(0, target.path.find('?'));
    if (rest[0] == '/') {
        target.path = removeDotSegments(rest);
    } else if (rest[0] == '?') {
        target.path = base + rest;
    } else {
        target.path = removeDotSegments(base.substr(0, base.rfind('/') + 1) + rest);
    }
    return true;
}

// Runs send with SIGPIPE ignored. A server that answers and closes before it has read the
// whole request would otherwise kill the agent in the middle of a write. The old disposition
// comes back at once, so the commands the agent starts get the default one.
template <typename Send>
RequestResult withSigpipeIgnored(Send send) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);
    try {
        RequestResult result = send();
        sigaction(SIGPIPE, &previous, nullptr);
        return result;
    } catch (...) {
        sigaction(SIGPIPE, &previous, nullptr);
        throw;
    }
}

// The trusted authorities, read from the TLS library's default location once per process.
// Parsing a distribution's bundle costs tens of milliseconds and over a megabyte of heap, which
// every request and every redirect hop would otherwise pay again; the client library offers no
// way to hand it a store without loading the default paths into it once more, so the frame
// verifies through OpenSSL itself (below) and gives each context a reference of its own.
X509_STORE* trustedAuthorities() {
    static X509_STORE* const store = [] {
        X509_STORE* created = X509_STORE_new();
        if (created) X509_STORE_set_default_paths(created);
        return created;
    }();
    return store;
}

// One hop: a fresh verified TLS client that lives for this exchange only.
httplib::Result sendOnce(const Target& target, const std::string& method,
                         const httplib::Headers& headers, const std::string& body,
                         const std::string& contentType) {
    httplib::SSLClient client(target.host, target.port);
    // The handshake itself verifies: the chain against the shared store and the name through
    // the parameters below, and it fails (no response) when either does not hold. The library's
    // own check after the handshake would load the default paths again and fall back to the
    // subject CN where subjectAltNames exist, so it stays off.
    client.enable_server_certificate_verification(false);
    SSL_CTX* context = client.ssl_context();
    X509_STORE* authorities = trustedAuthorities();
    if (!context || !authorities || X509_STORE_up_ref(authorities) != 1) {
        return httplib::Result(nullptr, httplib::Error::SSLLoadingCerts);
    }
    SSL_CTX_set_cert_store(context, authorities);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    client.set_follow_location(false);
    client.set_keep_alive(false);
    client.set_connection_timeout(300, 0);
    client.set_read_timeout(300, 0);
    client.set_write_timeout(5, 0);

    // OpenSSL's own name check during the handshake: subjectAltNames decide, and the subject
    // CN counts only when there is no DNS subjectAltName.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An empty name would clear the name check rather than fail it, so it never gets here.
    bool named =
        !target.host.empty() &&
        (isIpLiteral(target.host)
             ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1
             : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size()) == 1);
    if (!named) return httplib::Result(nullptr, httplib::Error::SSLServerVerification);

    if (method == "GET") return client.Get(target.path, headers);
    return client.Post(target.path, headers, body, contentType);
}

RequestResult sendRequest(const std::string& server, const std::string& token,
                          const std::string& method, const std::string& path,
                          const std::string& body, const std::string& contentType,
                          bool jsonContentType) {
    // A POST's content type travels through the client's own Content-Type header; adding the
    // header set's copy as well would send the header twice.
    bool headerCarriesType = jsonContentType && method == "GET";
    httplib::Headers headers;
    for (const auto& header : standardHeaders(token, headerCarriesType)) headers.insert(header);

    Target target{server, kHttpsPort, path};
    std::string currentMethod = method;
    std::string currentBody = body;
    for (int redirects = 0;; ++redirects) {
        httplib::Result result = sendOnce(target, currentMethod, headers, currentBody, contentType);
        if (!result) return std::nullopt;
        httplib::Response& res = result.value();

        if (res.status > 300 && res.status < 400) {
            if (redirects == kMaxRedirects || !res.has_header("Location")) return std::nullopt;
            if (!resolveLocation(res.get_header_value("Location"), target)) return std::nullopt;
            if (res.status == 303) {
                currentMethod = "GET";
                currentBody.clear();
            }
            continue;
        }

        HttpResponse response;
        response.status = res.status;
        response.headers.assign(res.headers.begin(), res.headers.end());
        // Moved, not copied: a large body would otherwise be held twice at the peak.
        response.body = std::move(res.body);
        return response;
    }
}

}  // namespace

HeaderList standardHeaders(const std::string& token, bool jsonContentType) {
    HeaderList headers = {
        {"Token", token},      {"Accept", "application/json"}, {"X-Agent-Version", kAgentVersion},
        {"agent", kAgentName}, {"version", kAgentVersion},
    };
    if (jsonContentType) headers.emplace_back("Content-Type", "application/json");
    return headers;
}

RequestResult getRequest(const std::string& server, const std::string& token,
                         const std::string& path, bool jsonContentType) {
    return withSigpipeIgnored(
        [&] { return sendRequest(server, token, "GET", path, "", "", jsonContentType); });
}

RequestResult postRequest(const std::string& server, const std::string& token,
                          const std::string& path, const std::string& body,
                          const std::string& contentType, bool jsonContentType) {
    return withSigpipeIgnored([&] {
        return sendRequest(server, token, "POST", path, body, contentType, jsonContentType);
    });
}

std::string percentEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || std::memchr("-_.!~*'()", c, 9) != nullptr;
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string buildFormBody(const Params& params) {
    std::string body;
    for (const auto& [key, value] : params) {
        if (!body.empty()) body.push_back('&');
        body += key;
        body.push_back('=');
        body += percentEncode(value);
    }
    return body;
}

RequestResult apiRequest(const std::string& server, const std::string& token,
                         const std::string& path, Params params, bool debug) {
    if (debug) {
        logMessage("DEBUG", "Sending request to: https://" + server + path, debug);
        for (const auto& [name, value] : standardHeaders(token, false)) {
            logMessage("DEBUG", "  Header: " + name + ": " + (name == "Token" ? kTokenMask : value),
                       debug);
        }
        for (const auto& [key, value] : params) {
            logMessage("DEBUG", "  Param: " + key + ": " + value, debug);
        }
    }

    RequestResult result = postRequest(server, token, path, buildFormBody(params),
                                       "application/x-www-form-urlencoded", false);
    if (!result) {
        logMessage("ERROR", "API request failed: No response from " + server + path, debug);
        return std::nullopt;
    }
    if (result->status != 200) {
        logMessage("ERROR",
                   "API Error " + std::to_string(result->status) + " from " + server + path, debug);
        return std::nullopt;
    }
    return result;
}

bool blockIp(const std::string& server, const std::string& token, const std::string& ip,
             const std::string& description, bool debug) {
    Params params;
    params.emplace("ip", ip);
    params.emplace("comment", description);
    params.emplace("agent", kAgentName);
    params.emplace("version", kAgentVersion);
    if (!apiRequest(server, token, "/api/blocklist/report", params, debug)) {
        logMessage("ERROR", "\u274C API request failed while reporting blocked IP: " + ip, debug);
        return false;
    }
    logMessage("INFO", "\u2705 Blocked IP: " + ip + " successfully reported.", debug);
    return true;
}

bool unblockIp(const std::string& server, const std::string& token, const std::string& ip,
               bool debug) {
    Params params;
    params.emplace("ip", ip);
    params.emplace("agent", kAgentName);
    params.emplace("version", kAgentVersion);
    if (!apiRequest(server, token, "/api/blocklist/unblock", params, debug)) {
        logMessage("ERROR", "\u274C API request failed while reporting unblocked IP: " + ip, debug);
        return false;
    }
    logMessage("INFO", "\u2705 Unblocked IP: " + ip + " successfully reported.", debug);
    return true;
}
