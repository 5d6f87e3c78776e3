// The fault matrix: the real agent binary in service mode against a server that breaks one
// endpoint in one way while the others answer well. For every endpoint of the cycle and every
// fault, the first cycle must show the stage's own line for that fault, the next stage must
// still run, no error may escape to the cycle's catch-all, the next cycle must start with the
// process alive, and the token must stay out of the log, the console and any plain listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "kestro-agent.h"
#include "log.h"
#include "managed_files.h"
#include "remote_actions.h"
#include "server_api.h"
#include "support/harness.h"
#include "support/raw_tls_server.h"

using namespace testing_support;

namespace {

const char kToken[] = "fault-Matrix-t0ken-7c1d";
const char kIp[] = "192.0.2.10";
const char kCycleStart[] = "Running scheduled API check...";
const int kPlainPort = 8080;
// Where the raw TLS server sends what no HTTP server library sends.
const int kRawPort = 8443;
// A port with nothing listening in the test's namespace.
const int kClosedPort = 1;
const size_t kLargeBody = 50u * 1024 * 1024;
// No line the agent writes without the debug flag needs to be longer than this; a longer one
// means a response body found its way into the log.
const size_t kMaxLineBytes = 64 * 1024;

enum class Endpoint { ExecutionCheck, PendingUnblocks, UnblockConfirm, ListFiles, GetUpdates };

enum class Fault {
    NoListener,
    UntrustedCertificate,
    WrongHostName,
    SanCnMismatch,
    Status201,
    Status204,
    Status500,
    Status300,
    Redirects21,
    RedirectToHttp,
    EmptyBody,
    NotJson,
    LargeBody,
    LargeBrokenBody,
    CutBody,
    GzipBomb,
    BrotliBomb,
    EndlessBody,
    EndlessChunkedBody,
    EndlessHeaderLine,
    EndlessHeaders,
    EndlessStatusLine,
    TokenToOtherHost,
    // These three run in the test's own process with the frame's test-only time limits (a
    // 2 s deadline, 1 s to connect and to wait for data): the real ones are minutes.
    Trickle,
    HandshakeNeverCompleted,
    SlowRedirectChain,
};

// Short limits that stand for the production ones (600 s, 60 s, 300 s).
const RequestTimeLimits kShortLimits{2, 1, 1};

const char* pathOf(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::ExecutionCheck:
            return "/api/agent/execution-check";
        case Endpoint::PendingUnblocks:
            return "/api/blocklist/pending-unblocks";
        case Endpoint::UnblockConfirm:
            return "/api/blocklist/unblock-confirm";
        case Endpoint::ListFiles:
            return "/api/agent/list-files";
        case Endpoint::GetUpdates:
            return "/api/agent/get-updates";
    }
    return "";
}

const char* nameOf(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::ExecutionCheck:
            return "ExecutionCheck";
        case Endpoint::PendingUnblocks:
            return "PendingUnblocks";
        case Endpoint::UnblockConfirm:
            return "UnblockConfirm";
        case Endpoint::ListFiles:
            return "ListFiles";
        case Endpoint::GetUpdates:
            return "GetUpdates";
    }
    return "";
}

const char* nameOf(Fault fault) {
    switch (fault) {
        case Fault::NoListener:
            return "NoListener";
        case Fault::UntrustedCertificate:
            return "UntrustedCertificate";
        case Fault::WrongHostName:
            return "WrongHostName";
        case Fault::SanCnMismatch:
            return "SanCnMismatch";
        case Fault::Status201:
            return "Status201";
        case Fault::Status204:
            return "Status204";
        case Fault::Status500:
            return "Status500";
        case Fault::Status300:
            return "Status300";
        case Fault::Redirects21:
            return "Redirects21";
        case Fault::RedirectToHttp:
            return "RedirectToHttp";
        case Fault::EmptyBody:
            return "EmptyBody";
        case Fault::NotJson:
            return "NotJson";
        case Fault::LargeBody:
            return "LargeBody";
        case Fault::LargeBrokenBody:
            return "LargeBrokenBody";
        case Fault::CutBody:
            return "CutBody";
        case Fault::GzipBomb:
            return "GzipBomb";
        case Fault::BrotliBomb:
            return "BrotliBomb";
        case Fault::EndlessBody:
            return "EndlessBody";
        case Fault::EndlessChunkedBody:
            return "EndlessChunkedBody";
        case Fault::EndlessHeaderLine:
            return "EndlessHeaderLine";
        case Fault::EndlessHeaders:
            return "EndlessHeaders";
        case Fault::EndlessStatusLine:
            return "EndlessStatusLine";
        case Fault::TokenToOtherHost:
            return "TokenToOtherHost";
        case Fault::Trickle:
            return "Trickle";
        case Fault::HandshakeNeverCompleted:
            return "HandshakeNeverCompleted";
        case Fault::SlowRedirectChain:
            return "SlowRedirectChain";
    }
    return "";
}

bool runsInProcess(Fault fault) {
    return fault == Fault::Trickle || fault == Fault::HandshakeNeverCompleted ||
           fault == Fault::SlowRedirectChain;
}

// What the raw TLS server sends for a fault, or nothing when the fault is not one of its.
std::vector<RawChunk> rawAnswerOf(Fault fault) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    RawChunk forever;
    forever.endless = true;
    auto then = [&](const std::string& head, const std::string& repeated, int delayMs = 0) {
        RawChunk first;
        first.bytes = head;
        RawChunk rest = forever;
        rest.bytes = repeated;
        rest.delayMs = delayMs;
        return std::vector<RawChunk>{first, rest};
    };
    const std::string block(1 << 16, 'x');
    std::string chunk = "10000\r\n" + block + "\r\n";
    std::string headers;
    for (int i = 0; i < 1000; ++i) headers += "X-Header-" + std::to_string(i) + ": v\r\n";
    switch (fault) {
        case Fault::EndlessBody:
            return then(ok + "Content-Length: 2147483648\r\n\r\n", block);
        case Fault::EndlessChunkedBody:
            return then(ok + "Transfer-Encoding: chunked\r\n\r\n", chunk);
        case Fault::EndlessHeaderLine:
            return then(ok + "X-Endless: ", block);
        case Fault::EndlessHeaders:
            return then(ok, headers);
        case Fault::EndlessStatusLine:
            return then("HTTP/1.1 200 ", block);
        case Fault::Trickle:
            // One byte every 300 ms: every wait for data ends well inside the read limit.
            return then("H", "T", 300);
        case Fault::HandshakeNeverCompleted:
            return {};
        default:
            return {};
    }
}

bool usesRawServer(Fault fault) {
    return !rawAnswerOf(fault).empty() || fault == Fault::HandshakeNeverCompleted;
}

const char* encodingOf(Fault fault) {
    return fault == Fault::GzipBomb ? "gzip" : fault == Fault::BrotliBomb ? "br" : nullptr;
}

int statusOf(Fault fault) {
    switch (fault) {
        case Fault::Status201:
            return 201;
        case Fault::Status204:
            return 204;
        case Fault::Status500:
            return 500;
        case Fault::Status300:
            return 300;
        default:
            return 0;
    }
}

const char* certificateOf(Fault fault) {
    switch (fault) {
        case Fault::UntrustedCertificate:
            return "selfsigned";
        case Fault::WrongHostName:
            return "other";
        case Fault::SanCnMismatch:
            return "sancn";
        default:
            return nullptr;
    }
}

// Faults after which the request has no response at all.
bool givesNoResponse(Fault fault) {
    return fault == Fault::NoListener || certificateOf(fault) || fault == Fault::Redirects21 ||
           fault == Fault::RedirectToHttp || fault == Fault::CutBody || encodingOf(fault) ||
           usesRawServer(fault) || fault == Fault::SlowRedirectChain;
}

// The answers small by nature, limited below max_response_size.
bool isSmallAnswer(Endpoint endpoint) {
    return endpoint == Endpoint::ExecutionCheck || endpoint == Endpoint::PendingUnblocks;
}

// A large body is no response where the answer's own limit is below its size.
bool givesNoResponse(Endpoint endpoint, Fault fault) {
    return givesNoResponse(fault) || (isSmallAnswer(endpoint) && (fault == Fault::LargeBody ||
                                                                  fault == Fault::LargeBrokenBody));
}

std::string causeOf(Fault fault);

// The cause for the endpoint: a small answer's own limit in place of max_response_size.
std::string causeOf(Endpoint endpoint, Fault fault) {
    bool large = fault == Fault::LargeBody || fault == Fault::LargeBrokenBody ||
                 fault == Fault::EndlessBody || fault == Fault::EndlessChunkedBody;
    if (isSmallAnswer(endpoint) && large)
        return "response larger than " + std::to_string(kSmallAnswerLimit) + " bytes";
    return causeOf(fault);
}

// The cause the frame's line gives for a fault without response.
std::string causeOf(Fault fault) {
    switch (fault) {
        case Fault::NoListener:
            return "connection refused";
        case Fault::UntrustedCertificate:
            return "certificate verify failed: self-signed certificate";
        case Fault::WrongHostName:
        case Fault::SanCnMismatch:
            return "certificate verify failed: hostname mismatch";
        case Fault::Redirects21:
            return "more than 20 redirects";
        case Fault::RedirectToHttp:
            return "redirect to a non-https location";
        case Fault::CutBody:
            return "connection closed before the response was complete";
        case Fault::GzipBomb:
            return "unrequested content encoding \"gzip\"";
        case Fault::BrotliBomb:
            return "unrequested content encoding \"br\"";
        case Fault::EndlessBody:
        case Fault::EndlessChunkedBody:
            return "response larger than " + std::to_string(kDefaultMaxResponseSize) + " bytes";
        case Fault::EndlessHeaderLine:
        case Fault::EndlessHeaders:
        case Fault::EndlessStatusLine:
            return "header block too large";
        case Fault::Trickle:
        case Fault::SlowRedirectChain:
            return "timed out after 2s";
        case Fault::HandshakeNeverCompleted:
            return "connect timed out after 1s";
        default:
            return "";
    }
}

// A line ending in this marker is matched as a prefix.
const char kPrefixMarker = '\x01';

std::string jsonError(const std::string& body) {
    try {
        nlohmann::json parsed = nlohmann::json::parse(body);
        ADD_FAILURE() << "body parses as " << parsed.type_name() << ": " << body.substr(0, 80);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The stage's JSON error line. For a large broken body only the library's description up to
// the text it quotes back is fixed: how much of the body may follow is what the line-length
// check decides.
std::string parseErrorLine(const std::string& lead, const std::string& body, Fault fault,
                           const std::string& tail) {
    std::string what = jsonError(body);
    if (fault != Fault::LargeBrokenBody) return lead + what + tail;
    return lead + what.substr(0, what.find("; last read:")) + kPrefixMarker;
}

struct Case {
    Endpoint endpoint;
    Fault fault;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << nameOf(c.endpoint) << " x " << nameOf(c.fault);
}

class FaultMatrix : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        managed_ = dir_.file("managed.conf");
        writeFile(managed_, "old\n");
        writeAgentConfig(dir_, kToken, {{"check_interval", "0"}});
        tools_.installOnPath();
        // The healthy answers: each endpoint leads to the next one being called.
        server_.respond(pathOf(Endpoint::ExecutionCheck), 200, executionsBody(""));
        server_.respond(pathOf(Endpoint::PendingUnblocks), 200, pendingBody(""));
        server_.respond(pathOf(Endpoint::UnblockConfirm), 200, "{}");
        // A fingerprint no file has, so the file is asked for in every cycle.
        server_.respond(pathOf(Endpoint::ListFiles), 200, trackedBody(""));
        server_.respond(pathOf(Endpoint::GetUpdates), 200, updatesBody("new\n", ""));
    }

    std::string logPath() const { return dir_.file("agent.log"); }

    // Each body in the shape its stage expects, with an optional filler member that makes it
    // as large as a test needs.
    static std::string filler(const std::string& padding) {
        return padding.empty() ? "" : ",\"padding\":\"" + padding + "\"";
    }
    static std::string executionsBody(const std::string& padding) {
        return "{\"executions\":[{\"command\":\"csf -v\"}]" + filler(padding) + "}";
    }
    static std::string pendingBody(const std::string& padding) {
        return std::string("{\"pending_unblocks\":[{\"id\":7,\"ip\":\"") + kIp +
               "\",\"action\":\"unblock\"}]" + filler(padding) + "}";
    }
    std::string trackedBody(const std::string& padding) const {
        return "{\"tracked_files\":{\"" + managed_ + "\":\"" + std::string(40, '0') + "\"}" +
               filler(padding) + "}";
    }
    std::string updatesBody(const std::string& content, const std::string& padding) const {
        nlohmann::json entry = {{"target_path", managed_},
                                {"content", content},
                                {"hash", sha1Hex(content)},
                                {"post_update_command", nullptr}};
        std::string body = nlohmann::json({{"configs", {entry}}}).dump();
        body.insert(body.size() - 1, filler(padding));
        return body;
    }

    // The body that a body fault sends in place of the endpoint's good answer.
    std::string faultyBody(Endpoint endpoint, Fault fault) const {
        switch (fault) {
            case Fault::EmptyBody:
                return "";
            case Fault::NotJson:
                return "<html><body>502 Bad Gateway</body></html>";
            case Fault::LargeBrokenBody:
                // A large answer cut off inside a string, as a proxy that gives up might send.
                return "{\"configs\":[{\"content\":\"" + std::string(kLargeBody, 'k');
            case Fault::LargeBody:
                break;
            default:
                return "";
        }
        std::string padding(kLargeBody, 'p');
        switch (endpoint) {
            case Endpoint::ExecutionCheck:
                return executionsBody(padding);
            case Endpoint::PendingUnblocks:
                return pendingBody(padding);
            case Endpoint::UnblockConfirm:
                return "{}" + padding;
            case Endpoint::ListFiles:
                return trackedBody(padding);
            case Endpoint::GetUpdates:
                return updatesBody(std::string(kLargeBody, 'c'), "");
        }
        return "";
    }

    // The endpoints of one cycle, in order, when the given one fails: a failed pending-unblocks
    // fetch has no confirmation after it, and a failed list has no update request.
    static std::vector<Endpoint> cycleWith(Endpoint failing) {
        std::vector<Endpoint> order;
        for (Endpoint e : {Endpoint::ExecutionCheck, Endpoint::PendingUnblocks,
                           Endpoint::UnblockConfirm, Endpoint::ListFiles, Endpoint::GetUpdates}) {
            if (e == Endpoint::UnblockConfirm && failing == Endpoint::PendingUnblocks) continue;
            if (e == Endpoint::GetUpdates && failing == Endpoint::ListFiles) continue;
            order.push_back(e);
        }
        return order;
    }

    void breakEndpoint(Endpoint endpoint, Fault fault) {
        std::string path = pathOf(endpoint);
        if (const char* certificate = certificateOf(fault)) {
            std::vector<std::string> plan;
            for (Endpoint e : cycleWith(endpoint))
                plan.push_back(e == endpoint ? certificate : "localhost");
            server_.setCertificatePlan(plan);
            return;
        }
        if (usesRawServer(fault)) {
            RawServerOptions options;
            options.port = kRawPort;
            options.stallHandshake = [fault](long) {
                return fault == Fault::HandshakeNeverCompleted;
            };
            std::vector<RawChunk> answer = rawAnswerOf(fault);
            raw_ = std::make_unique<RawTlsServer>(
                [answer](long, const std::string&) { return answer; }, options);
            CannedResponse onward;
            onward.status = 302;
            onward.headers = {{"Location", "https://localhost:" + std::to_string(kRawPort) + path}};
            server_.respond(path, onward);
            return;
        }
        if (const char* encoding = encodingOf(fault)) {
            // 256 MiB of zeros, twice the response limit, in a few hundred kilobytes or bytes.
            CannedResponse bomb;
            bomb.body = compressZeros(encoding, 256u << 20);
            bomb.headers = {{"Content-Encoding", encoding}};
            server_.respond(path, bomb);
            return;
        }
        if (fault == Fault::TokenToOtherHost) {
            // 127.0.0.1 is this same server under another host name; nothing answers there.
            CannedResponse away;
            away.status = 302;
            away.headers = {{"Location", "https://127.0.0.1" + path + "/elsewhere"}};
            server_.respond(path, away);
            return;
        }
        if (fault == Fault::SlowRedirectChain) {
            // 20 redirects, each answered after 300 ms: within the limit by count, not by time.
            server_.respond(path + "/end", 200, "{}");
            std::string from = path;
            for (int hop = 1; hop <= 20; ++hop) {
                std::string to = hop == 20 ? path + "/end" : path + "/hop/" + std::to_string(hop);
                CannedResponse late;
                late.status = 302;
                late.delayMs = 300;
                late.headers = {{"Location", to}};
                server_.respond(from, late);
                from = to;
            }
            return;
        }
        if (int status = statusOf(fault)) {
            server_.respond(path, status, "{\"error\":\"status\"}");
            return;
        }
        CannedResponse redirect;
        redirect.status = 302;
        switch (fault) {
            case Fault::NoListener:
                // Only this endpoint's connection is refused: it is sent on to a port where
                // nothing listens (see the NoServerAtAll test for the agent's own address).
                redirect.headers = {
                    {"Location", "https://localhost:" + std::to_string(kClosedPort) + path}};
                server_.respond(path, redirect);
                return;
            case Fault::RedirectToHttp:
                redirect.headers = {
                    {"Location", "http://localhost:" + std::to_string(kPlainPort) + path}};
                server_.respond(path, redirect);
                return;
            case Fault::Redirects21:
                redirectChain(server_, path, 21, path + "/end");
                server_.respond(path + "/end", 200, "{}");
                return;
            default:
                break;
        }
        CannedResponse canned;
        canned.body = faultyBody(endpoint, fault);
        canned.cutBody = fault == Fault::CutBody;
        if (canned.cutBody) canned.body = faultyBody(endpoint, Fault::LargeBody).substr(0, 1 << 20);
        server_.respond(path, canned);
    }

    // The frame's line for a request without response, then the stage's own lines.
    std::vector<std::string> stageLines(Endpoint endpoint, Fault fault) const {
        std::vector<std::string> lines = stageOwnLines(endpoint, fault);
        if (givesNoResponse(endpoint, fault))
            lines.insert(lines.begin(), frameLine(endpoint, fault));
        return lines;
    }

    // "WARNING Request failed: <METHOD> <where it failed>: <cause>".
    static std::string frameLine(Endpoint endpoint, Fault fault) {
        bool post = endpoint == Endpoint::UnblockConfirm || endpoint == Endpoint::GetUpdates;
        std::string url = "https://localhost";
        if (fault == Fault::NoListener) url += ":" + std::to_string(kClosedPort);
        if (usesRawServer(fault)) url += ":" + std::to_string(kRawPort);
        url += pathOf(endpoint);
        if (fault == Fault::Redirects21) url += "/hop/20";
        std::string lead =
            std::string("WARNING Request failed: ") + (post ? "POST " : "GET ") + url;
        // Which hop the deadline falls in depends on the machine's pace.
        if (fault == Fault::SlowRedirectChain) return lead + kPrefixMarker;
        return lead + ": " + causeOf(endpoint, fault);
    }

    // The stage's own lines for the fault, in order.
    std::vector<std::string> stageOwnLines(Endpoint endpoint, Fault fault) const {
        const std::string server = "localhost";
        std::string body = faultyBody(endpoint, fault);
        int code = fault == Fault::TokenToOtherHost ? 404 : statusOf(fault);
        std::string status = std::to_string(code);
        bool noResponse = givesNoResponse(endpoint, fault);
        bool errorStatus = code != 0;
        const std::string skipList = "ERROR Failed to fetch file list. Skipping this interval.";
        switch (endpoint) {
            case Endpoint::ExecutionCheck:
                if (noResponse)
                    return {"ERROR Failed to fetch execution targets: No response from API"};
                if (errorStatus)
                    return {"ERROR HTTP Error " + status + " while fetching execution targets"};
                if (fault == Fault::LargeBody) return {"INFO Executing scheduled command: csf -v"};
                return {parseErrorLine("ERROR JSON parsing error in fetchExecutionTargets: ", body,
                                       fault, "")};
            case Endpoint::PendingUnblocks:
                if (noResponse)
                    return {"ERROR Failed to fetch pending unblocks: No response from API"};
                if (errorStatus)
                    return {"ERROR HTTP Error " + status + " while fetching pending unblocks"};
                if (fault == Fault::LargeBody)
                    return {std::string("INFO Proceeding with API confirmation for IP ") + kIp};
                return {parseErrorLine("ERROR JSON parsing error in fetchPendingUnblocks: ", body,
                                       fault, "")};
            case Endpoint::UnblockConfirm:
                if (noResponse)
                    return {std::string("ERROR Failed to confirm unblock execution for ") + kIp +
                            ". No response from API."};
                if (errorStatus)
                    return {"ERROR API Error: " + status + " while confirming unblock for IP " +
                            kIp};
                // The confirmation's body is never read: any body of a 200 is a confirmation.
                return {std::string("INFO Confirmed unblock execution for ") + kIp +
                        ". API Response: 200"};
            case Endpoint::ListFiles:
                if (noResponse)
                    return {"ERROR Failed to fetch tracked files from " + server +
                                " (no response from server)",
                            skipList};
                if (errorStatus)
                    return {"ERROR HTTP error " + status + " while fetching tracked files from " +
                                server,
                            skipList};
                if (fault == Fault::LargeBody)
                    return {"DEBUG Requesting updates for files: " +
                            nlohmann::json({{"files", {managed_}}}).dump(4)};
                return {parseErrorLine("ERROR JSON parsing error: ", body, fault,
                                       " | Response: " + body.substr(0, 100)),
                        skipList};
            case Endpoint::GetUpdates:
                if (noResponse)
                    return {"ERROR Failed to fetch updates from " + server +
                            " (no response from server)"};
                if (errorStatus)
                    return {"ERROR HTTP error " + status + " while fetching updates from " +
                            server};
                if (fault == Fault::LargeBody) return {"INFO Updated " + managed_};
                // Managed content is never quoted: neither the body nor the parser's last token.
                return {"ERROR JSON parsing error: " +
                        jsonError(body).substr(0, jsonError(body).find("; last read:")) +
                        " | Response: <" + std::to_string(body.size()) + " bytes>"};
        }
        return {};
    }

    // A line that shows the stage after the broken endpoint ran.
    static std::string nextStageLine(Endpoint endpoint) {
        switch (endpoint) {
            case Endpoint::ExecutionCheck:
                return std::string("INFO Proceeding with API confirmation for IP ") + kIp;
            case Endpoint::PendingUnblocks:
            case Endpoint::UnblockConfirm:
                return "DEBUG Requesting tracked files from: localhost";
            case Endpoint::ListFiles:
            case Endpoint::GetUpdates:
                return std::string("INFO ") + kCycleStart;  // the next cycle
        }
        return "";
    }

    TempDir dir_;
    std::string managed_;
    FakeTools tools_{Firewall::Csf};
    TestServer server_;
    TestServer plain_{"", kPlainPort};
    std::unique_ptr<RawTlsServer> raw_;
};

// Lines of the first cycle, from its start line up to and including the next cycle's.
std::vector<std::string> firstCycle(const std::vector<std::string>& entries) {
    std::vector<std::string> cycle;
    const std::string start = std::string("INFO ") + kCycleStart;
    bool inside = false;
    for (const auto& entry : entries) {
        if (entry == start && inside) {
            cycle.push_back(entry);
            break;
        }
        if (entry == start) inside = true;
        if (inside) cycle.push_back(entry);
    }
    return cycle;
}

// Whether wanted occurs in lines in this order (not necessarily next to each other).
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted,
             std::string& missing) {
    size_t at = 0;
    for (const auto& want : wanted) {
        bool prefix = !want.empty() && want.back() == kPrefixMarker;
        std::string text = prefix ? want.substr(0, want.size() - 1) : want;
        auto matches = [&](const std::string& line) {
            return prefix ? line.compare(0, text.size(), text) == 0 : line == text;
        };
        while (at < lines.size() && !matches(lines[at])) ++at;
        if (at == lines.size()) {
            missing = want.substr(0, 300);
            return false;
        }
        ++at;
    }
    return true;
}

}  // namespace

TEST_P(FaultMatrix, StageLogsItsLineAndTheCycleGoesOn) {
    const Case c = GetParam();
    breakEndpoint(c.endpoint, c.fault);

    ProcessResult result;
    if (runsInProcess(c.fault)) {
        // Two cycles of the agent's own loop, here, with the short limits.
        std::string savedLog = logFilePath;
        RequestTimeLimits savedLimits = requestTimeLimits();
        logFilePath = logPath();
        setRequestTimeLimits(kShortLimits);
        Settings settings;
        settings.server = "localhost";
        settings.token = kToken;
        runCheckCycle(settings, false);
        runCheckCycle(settings, false);
        setRequestTimeLimits(savedLimits);
        logFilePath = savedLog;
    } else {
        AgentProcess agent({}, dir_.path());
        ASSERT_TRUE(agent.waitForMessage(logPath(), kCycleStart, 2, 90000))
            << "the second cycle never began";
        EXPECT_TRUE(agent.alive());
        result = agent.stop(SIGKILL);
    }

    std::vector<std::string> cycle = firstCycle(logEntries(logPath()));
    if (c.fault == Fault::SlowRedirectChain) {
        // The frame's line, whichever hop it names, gives the deadline as the cause.
        const std::string lead = frameLine(c.endpoint, c.fault);
        const std::string prefix = lead.substr(0, lead.size() - 1) + "/hop/";
        const std::string suffix = ": " + causeOf(c.fault);
        auto line = std::find_if(cycle.begin(), cycle.end(), [&](const std::string& entry) {
            return entry.rfind(prefix, 0) == 0 && entry.size() > suffix.size() &&
                   entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0;
        });
        EXPECT_NE(line, cycle.end()) << "no line " << prefix << "<n>" << suffix;
    }
    std::vector<std::string> wanted = stageLines(c.endpoint, c.fault);
    wanted.push_back(nextStageLine(c.endpoint));
    std::string missing;
    EXPECT_TRUE(inOrder(cycle, wanted, missing)) << "missing, in order: " << missing;
    for (const auto& line : cycle) {
        EXPECT_EQ(line.rfind("ERROR Unexpected error in main loop", 0), std::string::npos) << line;
    }

    for (const auto& line : readLog(logPath())) {
        EXPECT_LE(line.message.size(), kMaxLineBytes)
            << line.level << " " << line.message.substr(0, 200);
    }
    std::string log = readFile(logPath());
    EXPECT_EQ(log.find(kToken), std::string::npos) << "token in the log";
    EXPECT_EQ(result.out.find(kToken), std::string::npos) << "token on standard output";
    EXPECT_EQ(result.err.find(kToken), std::string::npos) << "token on standard error";
    EXPECT_TRUE(plain_.requests().empty()) << "a request reached the plain-HTTP listener";

    if (certificateOf(c.fault)) {
        // The bad certificate went to exactly the connections of the broken endpoint: every
        // connection that got through asked for the endpoint the plan gave a good one to.
        std::vector<Endpoint> order = cycleWith(c.endpoint);
        auto paths = server_.connectionPaths();
        ASSERT_FALSE(paths.empty());
        for (const auto& [connection, path] : paths) {
            ASSERT_GE(connection, 0);
            Endpoint planned = order[static_cast<size_t>(connection) % order.size()];
            EXPECT_NE(planned, c.endpoint) << "connection " << connection << " got through";
            EXPECT_EQ(path, pathOf(planned)) << "connection " << connection;
        }
    }
    if (c.fault == Fault::Redirects21) {
        // 21 redirect answers in a row were fetched and the target behind them never was.
        std::string path = pathOf(c.endpoint);
        EXPECT_FALSE(server_.requestsTo(path + "/hop/20").empty());
        EXPECT_TRUE(server_.requestsTo(path + "/end").empty());
    }
    if (c.fault == Fault::TokenToOtherHost) {
        std::string path = pathOf(c.endpoint);
        auto away = server_.requestsTo(path + "/elsewhere");
        ASSERT_FALSE(away.empty()) << "the redirect was not followed";
        for (const auto& request : away) EXPECT_TRUE(request.headerValues("Token").empty());
        EXPECT_EQ(server_.requestsTo(path).at(0).headerValues("Token"),
                  std::vector<std::string>{kToken});
    }
    if (c.endpoint == Endpoint::GetUpdates && c.fault == Fault::LargeBody) {
        EXPECT_EQ(readFile(managed_), std::string(kLargeBody, 'c'));
    }
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (Endpoint e : {Endpoint::ExecutionCheck, Endpoint::PendingUnblocks,
                       Endpoint::UnblockConfirm, Endpoint::ListFiles, Endpoint::GetUpdates}) {
        for (Fault f : {Fault::NoListener,
                        Fault::UntrustedCertificate,
                        Fault::WrongHostName,
                        Fault::SanCnMismatch,
                        Fault::Status201,
                        Fault::Status204,
                        Fault::Status500,
                        Fault::Status300,
                        Fault::Redirects21,
                        Fault::RedirectToHttp,
                        Fault::EmptyBody,
                        Fault::NotJson,
                        Fault::LargeBody,
                        Fault::LargeBrokenBody,
                        Fault::CutBody,
                        Fault::GzipBomb,
                        Fault::BrotliBomb,
                        Fault::EndlessBody,
                        Fault::EndlessChunkedBody,
                        Fault::EndlessHeaderLine,
                        Fault::EndlessHeaders,
                        Fault::EndlessStatusLine,
                        Fault::TokenToOtherHost,
                        Fault::Trickle,
                        Fault::HandshakeNeverCompleted,
                        Fault::SlowRedirectChain}) {
            cases.push_back({e, f});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EndpointByFault, FaultMatrix, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(nameOf(info.param.endpoint)) + "_" +
                                    nameOf(info.param.fault);
                         });

// Nothing listens on the agent's own address at all: every fetch stage logs its own
// no-response line, in order, and the cycles go on.
TEST(FaultMatrixNoServer, EveryStageLogsNoResponseAndTheCyclesGoOn) {
    TempDir dir;
    std::string log = writeAgentConfig(dir, kToken, {{"check_interval", "0"}});
    AgentProcess agent({}, dir.path());
    ASSERT_TRUE(agent.waitForMessage(log, kCycleStart, 3, 30000));
    EXPECT_TRUE(agent.alive());
    ProcessResult result = agent.stop(SIGKILL);

    std::vector<std::string> cycle = firstCycle(logEntries(log));
    std::vector<std::string> expected = {
        std::string("INFO ") + kCycleStart,
        "WARNING Request failed: GET https://localhost/api/agent/execution-check: "
        "connection refused",
        "ERROR Failed to fetch execution targets: No response from API",
        "WARNING Request failed: GET https://localhost/api/blocklist/pending-unblocks: "
        "connection refused",
        "ERROR Failed to fetch pending unblocks: No response from API",
        "DEBUG Requesting tracked files from: localhost",
        "WARNING Request failed: GET https://localhost/api/agent/list-files: connection refused",
        "ERROR Failed to fetch tracked files from localhost (no response from server)",
        "ERROR Failed to fetch file list. Skipping this interval.",
        // No server: the pause backs off from 0 s (counted as 1 s) at once.
        "INFO Next check in 2s (the server failed 1 cycle in a row)",
        std::string("INFO ") + kCycleStart,
    };
    EXPECT_EQ(cycle, expected);
    EXPECT_EQ(readFile(log).find(kToken), std::string::npos);
    EXPECT_EQ(result.out.find(kToken), std::string::npos);
    EXPECT_EQ(result.err.find(kToken), std::string::npos);
}
