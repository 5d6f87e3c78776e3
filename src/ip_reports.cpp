// The report mode: a blocked or unblocked IP reported to the management server as a form post.
#include "ip_reports.h"

#include <cstring>

#include "log.h"

namespace {

// What the DEBUG listing of a form post shows for the token.
const char kTokenMask[] = "********";

}  // namespace

std::string percentEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // A lower bound only: each encoded byte takes three characters, so the string may still grow.
    out.reserve(value.size());
    // Read as unsigned, since a negative char from a byte of 0x80 or above would index outside
    // kHex after the shift.
    for (unsigned char c : value) {
        // The length 9 leaves out the literal's closing zero, so a zero byte in value is encoded
        // as %00 rather than passed through.
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || std::memchr("-_.!~*'()", c, 9) != nullptr;
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            // For '/', 0x2F, the high half 2 and the low half 15 give %2F; a space becomes %20,
            // not '+'.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

// The values "x y" and "1&2" under keys a and b give a=x%20y&b=1%262. Keys are written as they
// are, so they must need no encoding themselves; no parameters give an empty body.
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
        // The mask hangs on the exact header name "Token": under another name the real value would
        // be logged.
        for (const auto& [name, value] : standardHeaders(token)) {
            logMessage("DEBUG", "  Header: " + name + ": " + (name == "Token" ? kTokenMask : value),
                       debug);
        }
        for (const auto& [key, value] : params) {
            logMessage("DEBUG", "  Param: " + key + ": " + value, debug);
        }
    }

    // An empty result means no response at all, kept apart from a response with a bad status so
    // that each gets its own log line.
    RequestResult result = postRequest(server, token, path, buildFormBody(params),
                                       "application/x-www-form-urlencoded", debug);
    if (!result) {
        logMessage("ERROR", "API request failed: No response from " + server + path, debug);
        return std::nullopt;
    }
    // Other 2xx codes count as failures too.
    if (result->status != 200) {
        logMessage("ERROR",
                   "API Error " + std::to_string(result->status) + " from " + server + path, debug);
        warnIfTokenRefused(result->status, debug);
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
    // apiRequest has already logged the cause; the line below adds which IP was lost. Nothing here
    // retries, and runAgent turns false into exit status 1.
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
    // Unlike a block, this form carries no comment field; failure is handled the same way.
    if (!apiRequest(server, token, "/api/blocklist/unblock", params, debug)) {
        logMessage("ERROR", "\u274C API request failed while reporting unblocked IP: " + ip, debug);
        return false;
    }
    logMessage("INFO", "\u2705 Unblocked IP: " + ip + " successfully reported.", debug);
    return true;
}
