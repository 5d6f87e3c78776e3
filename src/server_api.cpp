#include "server_api.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ca_file.h"
#include "client_certificate.h"
#include "config.h"
#include "connection_cache.h"
#include "log.h"
#include "request_exchange.h"
#include "request_target.h"
#include "tunnel_client.h"
#include "version.h"

const char kAgentVersion[] = KESTRO_VERSION;
const char kAgentName[] = "kestro-agent";
const char kJsonContentType[] = "application/json";
// Written once, in the key table.
const size_t kDefaultMaxResponseSize = *parseMaxResponseSize(configDefault("max_response_size"));
std::string configFilePath;

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

const int kMaxRedirects = 20;
const int kWriteTimeoutSeconds = 5;
const size_t kMaxHeaderLines = 100;

size_t responseLimit = kDefaultMaxResponseSize;
RequestTimeLimits timeLimits;
// Why the last request that got no response failed, and whether an answer came and was
// refused: a record for the stage's note.
std::string lastCause;
bool lastRefused = false;
const char kNotTried[] = "not tried, the server did not answer earlier in this cycle";
// The last request that got no response failed at the proxy (the tunnel was not opened).
bool lastCauseAtProxy = false;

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

// The size of a parsed head as it came: status line, each header line, the blank line.
size_t headSize(const httplib::Response& response) {
    size_t size = response.version.size() + 5 + response.reason.size() + 2 + 2;
    for (const auto& [name, value] : response.headers) size += name.size() + 2 + value.size() + 2;
    return size;
}

bool isRedirect(int status) { return status > 300 && status < 400; }

// An answer that ends at its head, whatever its Content-Length says or lacks (RFC 9112 6.3).
// The library skips the body of a 204 and of any answer to HEAD itself, but reads a 304 for
// one: without a Content-Length to the connection's end, which on a kept connection is the
// server's keep-alive time-out.
bool endsAtHead(const std::string& method, int status) {
    return method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

// The framing of a body that runs to the connection's end: no Content-Length, not chunked.
bool framedByClose(const httplib::Response& response) {
    return !response.has_header("Content-Length") &&
           lowerCase(response.get_header_value("Transfer-Encoding")) != "chunked";
}

// Whether the head keeps within the bounds of a head; false with the cause noted.
bool headWithinBounds(Exchange& exchange, const httplib::Response& response) {
    exchange.headRead = true;
    if (response.headers.size() > kMaxHeaderLines || headSize(response) > kMaxHeaderBlock) {
        refuseAnswer(exchange, "header block too large");
        return false;
    }
    return true;
}

// Checks the head before any body is read; false (with the cause noted) to end the hop.
bool acceptHead(Exchange& exchange, const httplib::Response& response, std::string& body) {
    if (!headWithinBounds(exchange, response)) return false;
    // A redirect's body is counted but never kept or read.
    if (isRedirect(response.status)) return true;
    // Nothing asks for compression, so an encoded answer comes from a broken proxy or an
    // attacker; decoding it would let a few kilobytes grow into gigabytes.
    std::string encoding = response.get_header_value("Content-Encoding");
    if (!encoding.empty() && lowerCase(encoding) != "identity") {
        refuseAnswer(exchange, "unrequested content encoding \"" + encoding + "\"");
        return false;
    }
    std::string length = response.get_header_value("Content-Length");
    if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos) {
        if (length.size() > 19 || std::strtoull(length.c_str(), nullptr, 10) > exchange.limit) {
            refuseAnswer(exchange, tooLarge(exchange.limit));
            return false;
        }
        // The announced size at once: growing by doubling would touch up to twice the body.
        body.reserve(std::strtoull(length.c_str(), nullptr, 10));
    }
    return true;
}

// Why a connection could not be made: the name does not resolve, or what connecting to its
// addresses gives now (the client library does not keep the error of its own attempt).
std::string diagnoseConnection(const Target& target, Milliseconds budget) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(target.port);
    if (getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        return "could not resolve host";
    }
    int lastError = 0;
    for (addrinfo* address = found; address; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int error = 0;
        if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd wait{fd, POLLOUT, 0};
                if (poll(&wait, 1, static_cast<int>(budget.count())) == 1) {
                    socklen_t size = sizeof error;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                } else {
                    error = ETIMEDOUT;
                }
            }
        }
        close(fd);
        if (error == 0) {
            freeaddrinfo(found);
            return "connection failed";
        }
        lastError = error;
    }
    freeaddrinfo(found);
    std::string text = std::strerror(lastError);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// The cause of a hop that ended without a response.
std::string describeFailure(Exchange& exchange, httplib::Error error, const Target& target,
                            Milliseconds readTimeout) {
    Clock::time_point connectDeadline;
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        if (!exchange.cause.empty()) return exchange.cause;
        connectDeadline = exchange.connectDeadline;
    }
    // The library's own time-outs end at the same moments as the watchdog's and may come first.
    const Milliseconds slack(50);
    Clock::time_point now = Clock::now();
    if (now >= exchange.deadline - slack) {
        return "timed out after " + std::to_string(exchange.limits.total) + "s";
    }
    bool connecting = error == httplib::Error::Connection ||
                      error == httplib::Error::ConnectionTimeout ||
                      (error == httplib::Error::SSLConnection && exchange.verifyError == X509_V_OK);
    if (connecting && now >= connectDeadline - slack) {
        return "connect timed out after " + std::to_string(exchange.limits.connect) + "s";
    }
    // A server that wants a certificate the agent has not got ends the handshake, or, under
    // TLS 1.3, the connection right after it: that, not the token or the network, is the cause.
    if (clientCertificateWasAsked() &&
        (error == httplib::Error::SSLConnection || error == httplib::Error::Read ||
         error == httplib::Error::Write))
        return kClientCertificateAsked;
    auto left = std::chrono::duration_cast<Milliseconds>(exchange.deadline - now);
    Milliseconds probe = std::min<Milliseconds>(std::chrono::seconds(exchange.limits.connect),
                                                std::max(left, Milliseconds(1)));
    switch (error) {
        case httplib::Error::Connection:
            return diagnoseConnection(target, probe);
        case httplib::Error::ConnectionTimeout:
            return "connect timed out after " + std::to_string(exchange.limits.connect) + "s";
        case httplib::Error::SSLConnection:
            if (exchange.verifyError != X509_V_OK) {
                return std::string("certificate verify failed: ") +
                       X509_verify_cert_error_string(exchange.verifyError);
            }
            return "TLS handshake failed";
        case httplib::Error::SSLServerVerification:
            return "certificate verify failed";
        case httplib::Error::SSLLoadingCerts:
            return "could not load the trusted certificates";
        case httplib::Error::Read:
            if (Clock::now() - exchange.lastData >= readTimeout - Milliseconds(50)) {
                return "timed out";
            }
            // The library gives up on a head it cannot parse while the server still sends.
            if (!exchange.headRead && exchange.handshakeDone && !exchange.peerClosed) {
                return "response head refused (malformed, or a line longer than 8192 bytes)";
            }
            return "connection closed before the response was complete";
        case httplib::Error::Write:
            return "connection closed while the request was sent";
        default:
            return lowerCase(httplib::to_string(error));
    }
}

// What one hop gave: a response, or the cause of its failure. staleConnection: the hop went
// out on a kept connection that the server closed before a byte of its answer came; written:
// some byte of the request reached the socket.
struct Hop {
    RequestResult response;
    std::string cause;
    bool staleConnection = false;
    bool written = false;
};

// The one rule for sending a request again: only after a kept connection closed under it
// before any byte of its answer, only once, on a new connection, and only a GET or a request of
// which no byte was written. A POST the server may already have applied is never sent twice
// (RFC 9110 9.2.2); its failure stands, and the next cycle does what the server still lists.
bool maySendAgain(const std::string& method, const Hop& hop) {
    return hop.staleConnection && (method == "GET" || !hop.written);
}

// A library time-out for a limit: the limit itself when it ends before the deadline, else a
// little past the deadline, so that the watchdog's cause ("timed out after <n>s") wins.
Milliseconds libraryTimeout(int limitSeconds, Milliseconds left) {
    Milliseconds limit = std::chrono::seconds(limitSeconds);
    return limit < left ? limit : left + Milliseconds(1000);
}

// The kept client lets go of the exchange when the hop ends, however it ends; a hop that failed,
// or whose answer leaves the connection unfit for another (read to its end, or followed by
// bytes no request asked for), drops it: the library has closed it, or it is not to be trusted.
struct HopRelease {
    HopClient& hop;
    bool keep = false;
    ~HopRelease() {
        if (!hop.kept) return;
        SSL_CTX_set_ex_data(hop.client->ssl_context(), exchangeIndex(), nullptr);
        SSL* ssl = hop.client->tlsConnection();
        if (ssl) releaseStream(ssl);
        if (keep && ssl && !SSL_has_pending(ssl)) {
            keptHopEnded();
        } else {
            dropKeptConnection();
        }
    }
};

// One hop: a verified TLS client, fresh and for this exchange only, or with reuse_connections
// the cycle's kept one.
Hop sendOnce(Exchange& exchange, const Target& target, bool ownServer, const std::string& method,
             const httplib::Headers& headers, const std::string& body,
             const std::string& contentType, bool debug) {
    exchange.handshakeDone = false;
    exchange.headRead = false;
    exchange.peerClosed = false;
    exchange.streamBytes = 0;
    exchange.bytesWritten = 0;
    exchange.corked = false;
    exchange.holdHead = method == "POST" && !body.empty();
    exchange.verifyError = X509_V_OK;
    exchange.offeredSession = nullptr;
    exchange.resumed = false;
    exchange.lastData = Clock::now();
    auto left = std::chrono::duration_cast<Milliseconds>(exchange.deadline - Clock::now());
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        if (exchange.cut) return {std::nullopt, exchange.cause};
        if (left <= Milliseconds(0)) {
            cutLocked(exchange, "timed out after " + std::to_string(exchange.limits.total) + "s");
            return {std::nullopt, exchange.cause};
        }
        exchange.connecting = true;
        exchange.connectDeadline = Clock::now() + std::chrono::seconds(exchange.limits.connect);
        exchange.changed.notify_all();
    }
    if (target.host.empty()) return {std::nullopt, "invalid host name"};

    const std::optional<HttpsProxy>& proxy = httpsProxy();
    HopClient hop = hopClient(target.host, target.port, ownServer, proxy ? &*proxy : nullptr);
    HopRelease release{hop};
    TunnelClient& client = *hop.client;
    // The handshake itself verifies: the chain against the shared store and the name through
    // the parameters below, and it fails (no response) when either does not hold. The library's
    // own check after the handshake would load the default paths again and fall back to the
    // subject CN where subjectAltNames exist, so it stays off.
    client.enable_server_certificate_verification(false);
    SSL_CTX* context = client.ssl_context();
    X509_STORE* authorities = trustedAuthorities();
    if (!context || !authorities || X509_STORE_up_ref(authorities) != 1) {
        return {std::nullopt, "could not load the trusted certificates"};
    }
    SSL_CTX_set_cert_store(context, authorities);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, recordVerifyError);
    SSL_CTX_set_ex_data(context, exchangeIndex(), &exchange);
    SSL_CTX_set_info_callback(context, onTlsEvent);
    forgetClientCertificateRequest();
    presentClientCertificate(context);
    client.set_follow_location(false);
    client.set_keep_alive(hop.kept);
    // Bodies are taken as they come; an encoded one is refused by acceptHead.
    client.set_decompress(false);
    client.set_connection_timeout(libraryTimeout(exchange.limits.connect, left));
    Milliseconds readTimeout = libraryTimeout(exchange.limits.read, left);
    client.set_read_timeout(readTimeout);
    client.set_write_timeout(kWriteTimeoutSeconds, 0);
    client.set_socket_options([&exchange](socket_t socketFd) {
        httplib::default_socket_options(socketFd);
        // Nagle would hold a request's last segment until the server's delayed ACK.
        int one = 1;
        setsockopt(socketFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        holdSocket(exchange, socketFd);
    });

    // OpenSSL's own name check during the handshake: subjectAltNames decide, and the subject
    // CN counts only when there is no DNS subjectAltName.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named =
        isIpLiteral(target.host)
            ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1
            : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size()) == 1;
    if (!named) return {std::nullopt, "invalid host name"};
    if (hop.reused) {
        // No connect and no handshake: the hop has its limits from its first request byte.
        adoptStream(client.tlsConnection(), exchange);
        holdSocket(exchange, client.socketFd());
        std::lock_guard<std::mutex> lock(exchange.mutex);
        exchange.connecting = false;
        exchange.changed.notify_all();
    } else if (hop.kept) {
        exchange.offeredSession = keptSession();
    }

    std::string received;
    size_t receivedBytes = 0;
    bool redirect = false;
    bool toClose = false;
    HeaderList bodilessHead;
    httplib::Request request;
    request.method = method;
    request.path = target.path;
    request.headers = headers;
    // The library names an IPv6 server without brackets, which no server can read.
    if (std::string host = ipv6HostHeader(target); !host.empty()) {
        request.headers.emplace("Host", host);
    }
    if (method == "POST") {
        if (!contentType.empty()) request.headers.emplace("Content-Type", contentType);
        request.body = body;
    }
    request.response_handler = [&](const httplib::Response& head) {
        redirect = isRedirect(head.status);
        if (endsAtHead(method, head.status)) {
            if (!headWithinBounds(exchange, head)) return false;
            // The library's only seam between the head and the body is this handler, and it
            // reads the body the head's framing announces: the answer it is handed (its own,
            // not const at its origin) is told its body is empty, and keeps the head it came
            // with for the caller.
            bodilessHead.assign(head.headers.begin(), head.headers.end());
            auto& headers = const_cast<httplib::Response&>(head).headers;
            headers.erase("Content-Length");
            headers.erase("Transfer-Encoding");
            headers.emplace("Content-Length", "0");
            return true;
        }
        toClose = framedByClose(head);
        return acceptHead(exchange, head, received);
    };
    request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        if (receivedBytes + size > exchange.limit) {
            refuseAnswer(exchange, tooLarge(exchange.limit));
            return false;
        }
        receivedBytes += size;
        if (!redirect) received.append(data, size);
        return true;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool answered = client.send(request, response, error);
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        if (exchange.socketCopy >= 0) close(exchange.socketCopy);
        exchange.socketCopy = -1;
        exchange.connecting = false;
    }
    if (hop.kept && !hop.reused && exchange.handshakeDone) {
        logMessage("DEBUG",
                   "New connection to " + target.host + ":" + std::to_string(target.port) +
                       (exchange.resumed ? " (TLS session resumed)" : " (full TLS handshake)"),
                   debug);
    }
    if (!answered || exchange.cut) {
        const std::string& tunnelCause = client.tunnelCause();
        std::string cause = tunnelCause.empty() || exchange.cut
                                ? describeFailure(exchange, error, target, readTimeout)
                                : tunnelCause;
        if (proxy) cause = "proxy " + proxyName(*proxy) + ": " + cause;
        lastCauseAtProxy = !tunnelCause.empty() && !exchange.cut;
        // Bytes the server sent before closing, such as its close_notify, are no answer.
        bool stale = hop.reused && !exchange.cut && !exchange.refused && !exchange.headRead;
        return {std::nullopt, cause, stale, exchange.bytesWritten > 0};
    }
    // An answer read to the connection's end leaves nothing to keep.
    release.keep = !toClose;
    HttpResponse result;
    result.status = response.status;
    if (!bodilessHead.empty()) {
        result.headers = std::move(bodilessHead);
    } else {
        result.headers.assign(response.headers.begin(), response.headers.end());
    }
    // Moved, not copied: a large body would otherwise be held twice at the peak.
    result.body = std::move(received);
    return {std::move(result), ""};
}

// Follows the request through its redirects; the response, or none with the failing hop's
// URL and cause in failedAt and cause, and in ownFailed whether the server failed to answer it.
RequestResult followRequest(Exchange& exchange, const std::string& server, const std::string& token,
                            const std::string& method, const std::string& path,
                            const std::string& body, const std::string& contentType,
                            const HeaderList& extra, bool debug, std::string& failedAt,
                            std::string& cause, bool& ownFailed) {
    // A 304 answers a conditional request; to any other it is a redirect without a location.
    bool conditional = std::any_of(extra.begin(), extra.end(), [](const auto& header) {
        return lowerCase(header.first) == "if-none-match";
    });
    const std::string host = serverHost(server);
    Target target{host, kHttpsPort, path};
    std::string currentMethod = method;
    std::string currentBody = body;
    for (int redirects = 0;; ++redirects) {
        // The token goes to the configured host only: a redirect elsewhere gets the other
        // standard headers without it.
        bool ownHost = lowerCase(target.host) == lowerCase(host);
        httplib::Headers headers;
        for (const auto& header : standardHeaders(token)) {
            if (ownHost || header.first != "Token") headers.insert(header);
        }
        if (currentMethod == "GET" && !contentType.empty()) {
            headers.emplace("Content-Type", contentType);
        }
        for (const auto& header : extra) headers.insert(header);
        failedAt = currentMethod + " " + urlOf(target);
        Hop hop = sendOnce(exchange, target, ownHost, currentMethod, headers, currentBody,
                           contentType, debug);
        if (maySendAgain(currentMethod, hop)) {
            // The server closed the kept connection as the request went out: once more, on a
            // connection of its own.
            logMessage("DEBUG", "The kept connection was closed by the server; reconnecting",
                       debug);
            hop = sendOnce(exchange, target, ownHost, currentMethod, headers, currentBody,
                           contentType, debug);
        }
        if (!hop.response) {
            cause = hop.cause;
            // A kept connection the server closed under a POST that is not sent again says
            // nothing of the server: the next request goes on a new connection, as a GET would.
            ownFailed = ownHost && !hop.staleConnection;
            return std::nullopt;
        }
        HttpResponse& response = *hop.response;
        if (!isRedirect(response.status) || (conditional && response.status == 304)) {
            response.url = urlOf(target);
            if (redirects > 0) response.redirectedFrom = urlOf(Target{host, kHttpsPort, path});
            return std::move(hop.response);
        }

        // From here on the server answered, and its answer is refused.
        exchange.refused = true;
        if (redirects == kMaxRedirects) {
            cause = "more than " + std::to_string(kMaxRedirects) + " redirects";
            return std::nullopt;
        }
        auto location =
            std::find_if(response.headers.begin(), response.headers.end(),
                         [](const auto& header) { return lowerCase(header.first) == "location"; });
        if (location == response.headers.end()) {
            cause = "redirect without a location";
            return std::nullopt;
        }
        cause = resolveLocation(location->second, target);
        if (!cause.empty()) return std::nullopt;
        exchange.refused = false;
        if (response.status == 303) {
            currentMethod = "GET";
            currentBody.clear();
        }
    }
}

// The frame around one request: its deadline and watchdog, and the one line for a request
// that gets no response.
RequestResult sendRequest(const std::string& server, const std::string& token,
                          const std::string& method, const std::string& path,
                          const std::string& body, const std::string& contentType, bool debug,
                          const HeaderList& extra = {}, size_t maxBytes = 0) {
    Exchange exchange;
    lastCauseAtProxy = false;
    exchange.limits = timeLimits;
    exchange.limit = maxBytes ? std::min(maxBytes, responseLimit) : responseLimit;
    exchange.deadline = Clock::now() + std::chrono::seconds(exchange.limits.total);
    std::thread watchdog([&exchange] { watch(exchange); });

    std::string failedAt;
    std::string cause;
    bool ownFailed = false;
    RequestResult result;
    try {
        result = followRequest(exchange, server, token, method, path, body, contentType, extra,
                               debug, failedAt, cause, ownFailed);
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(exchange.mutex);
            exchange.done = true;
        }
        exchange.changed.notify_all();
        watchdog.join();
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        exchange.done = true;
    }
    exchange.changed.notify_all();
    watchdog.join();
    if (!result) {
        lastCause = cause;
        lastRefused = exchange.refused;
        if (ownFailed && !exchange.refused) noteServerSilent();
        logMessage("WARNING", "Request failed: " + failedAt + ": " + cause, debug);
    }
    return result;
}

// With reuse_connections: the server failed to answer earlier in this cycle, so the request is
// not tried; logged as a request that got no response.
bool notTried(const std::string& server, const std::string& method, const std::string& path,
              bool debug) {
    if (!serverSilent()) return false;
    lastCause = kNotTried;
    lastRefused = false;
    logMessage("WARNING",
               "Request failed: " + method + " " +
                   urlOf(Target{serverHost(server), kHttpsPort, path}) + ": " + kNotTried,
               debug);
    return true;
}

}  // namespace

const std::string& lastRequestFailure() { return lastCause; }

bool lastRequestRefused() { return lastRefused; }

bool lastRequestFailedAtProxy() { return lastCauseAtProxy; }

HeaderList standardHeaders(const std::string& token) {
    return {
        {"Token", token},      {"Accept", "application/json"}, {"X-Agent-Version", kAgentVersion},
        {"agent", kAgentName}, {"version", kAgentVersion},
    };
}

RequestResult getRequest(const std::string& server, const std::string& token,
                         const std::string& path, bool debug, const std::string& contentType,
                         const HeaderList& extra, size_t maxBytes) {
    if (notTried(server, "GET", path, debug)) return std::nullopt;
    return withSigpipeIgnored([&] {
        return sendRequest(server, token, "GET", path, "", contentType, debug, extra, maxBytes);
    });
}

RequestResult postRequest(const std::string& server, const std::string& token,
                          const std::string& path, const std::string& body,
                          const std::string& contentType, bool debug) {
    if (notTried(server, "POST", path, debug)) return std::nullopt;
    return withSigpipeIgnored(
        [&] { return sendRequest(server, token, "POST", path, body, contentType, debug); });
}

std::optional<size_t> parseMaxResponseSize(const std::string& value) {
    return parsePositiveCount(value);
}

size_t readMaxResponseSize(const std::string& value, bool debug) {
    return readPositiveCount(value, "max_response_size", kDefaultMaxResponseSize, " bytes", debug);
}

std::string describeMaxResponseSize(const std::string& value) {
    std::string fallback = std::to_string(kDefaultMaxResponseSize);
    if (value.empty()) return fallback;
    if (std::optional<size_t> bytes = parseMaxResponseSize(value)) return std::to_string(*bytes);
    return fallback + " (invalid value \"" + value + "\"; the agent uses the default)";
}

void setMaxResponseSize(size_t bytes) { responseLimit = bytes; }

size_t maxResponseSize() { return responseLimit; }

void setRequestTimeLimits(const RequestTimeLimits& limits) { timeLimits = limits; }

RequestTimeLimits requestTimeLimits() { return timeLimits; }

void warnIfTokenRefused(int status, bool debug) {
    if (status == 401) {
        logMessage("WARNING",
                   "The server refused the token (401); check auth_token in " + configFilePath,
                   debug);
    } else if (status == 403) {
        // A web server in front of the application refuses with 403 too (an address rule, a
        // client certificate it wants), before the token is looked at.
        logMessage("WARNING",
                   "The server refused the request (403); check the token in " + configFilePath +
                       ", or the server's access rules",
                   debug);
    }
}
