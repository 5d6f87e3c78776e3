#include "server_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "log.h"
#include "trust_store.h"
#include "tunnel_client.h"
#include "trusted_file.h"
#include "version.h"

const char kAgentVersion[] = KESTRO_VERSION;
const char kAgentName[] = "kestro-agent";
const char kJsonContentType[] = "application/json";
const size_t kDefaultMaxResponseSize = 128u << 20;
std::string configFilePath;

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

const int kHttpsPort = 443;
const int kMaxRedirects = 20;
const char kTokenMask[] = "********";
const int kWriteTimeoutSeconds = 5;
const size_t kMaxHeaderBlock = 64 * 1024;
const size_t kMaxHeaderLines = 100;
// What the TLS stream may carry beyond the bytes it is limited for: record headers and tags,
// the session tickets after the handshake, the framing of a chunked body.
const size_t kFramingAllowance = 64 * 1024;

size_t responseLimit = kDefaultMaxResponseSize;
RequestTimeLimits timeLimits;
// The trust store made from ca_file; none while the system store is used.
X509_STORE* caFileStore = nullptr;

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

// The trusted authorities: those of ca_file when it is set, else the system's bundle
// (trust_store), read once per process. Parsing a distribution's bundle costs tens of milliseconds
// and over a megabyte of heap, which every request and every redirect hop would otherwise pay
// again; the client library offers no way to hand it a store without loading the default
// paths into it once more, so the frame verifies through OpenSSL itself (below) and gives each
// context a reference of its own.
X509_STORE* trustedAuthorities() {
    if (caFileStore) return caFileStore;
    static X509_STORE* const store = loadSystemTrustStore();
    return store;
}

// Reads the certificates of a PEM file into store (when given); the problem text, or "".
std::string loadCertificates(const std::string& path, X509_STORE* store) {
    // Whoever can write the file chooses whom the agent trusts: it is read only when root may
    // trust it, from the descriptor that was checked.
    std::string refusal;
    int fd = openTrustedFile(path, refusal);
    if (fd < 0 && !refusal.empty()) return refusalLine("ca_file", path, refusal);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!file) {
        std::string problem = "cannot read " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return problem;
    }
    int count = 0;
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        if (store) X509_STORE_add_cert(store, cert);
        X509_free(cert);
        ++count;
    }
    // A directory opens but cannot be read; fread's error says so.
    int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    ERR_clear_error();
    if (readError != 0) return "cannot read " + path + ": " + std::strerror(readError);
    if (count == 0) return path + " holds no certificate";
    return "";
}

std::string tooLarge(size_t limit) {
    return "response larger than " + std::to_string(limit) + " bytes";
}

// One request as its hops, its TLS callbacks and its watchdog share it. The watchdog is a
// thread of the request's own: the client library waits in poll() with one time-out per wait,
// so a server that trickles a byte before each wait ends would hold the request for ever;
// at the deadline the watchdog shuts the hop's socket down, which wakes any wait at once.
struct Exchange {
    Clock::time_point deadline;
    RequestTimeLimits limits;
    size_t limit = 0;

    // Shared with the watchdog, under mutex.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool connecting = false;
    Clock::time_point connectDeadline;
    int socketCopy = -1;  // a duplicate of the hop's socket, for shutting it down
    std::string cause;    // the first reason the request was cut or refused
    std::atomic<bool> cut{false};

    // The current hop's, on the requesting thread only.
    bool handshakeDone = false;
    bool headRead = false;
    bool peerClosed = false;  // the server closed or broke the connection, or sent close_notify
    size_t streamBytes = 0;   // read from the socket since the handshake
    Clock::time_point lastData;
    int verifyError = X509_V_OK;
};

void noteCause(Exchange& exchange, const std::string& cause) {
    std::lock_guard<std::mutex> lock(exchange.mutex);
    if (exchange.cause.empty()) exchange.cause = cause;
}

// Ends the exchange's traffic: the stream guard refuses every further read and write, and the
// socket is shut down under the library's waits. Caller holds the mutex.
void cutLocked(Exchange& exchange, const std::string& cause) {
    if (exchange.cause.empty()) exchange.cause = cause;
    exchange.cut = true;
    if (exchange.socketCopy >= 0) shutdown(exchange.socketCopy, SHUT_RDWR);
}

void cutExchange(Exchange& exchange, const std::string& cause) {
    std::lock_guard<std::mutex> lock(exchange.mutex);
    cutLocked(exchange, cause);
}

void watch(Exchange& exchange) {
    std::unique_lock<std::mutex> lock(exchange.mutex);
    while (!exchange.done) {
        if (exchange.cut) {
            exchange.changed.wait(lock);
            continue;
        }
        Clock::time_point until = exchange.connecting
                                      ? std::min(exchange.deadline, exchange.connectDeadline)
                                      : exchange.deadline;
        exchange.changed.wait_until(lock, until);
        if (exchange.done || exchange.cut) continue;
        Clock::time_point now = Clock::now();
        if (now >= exchange.deadline) {
            cutLocked(exchange, "timed out after " + std::to_string(exchange.limits.total) + "s");
        } else if (exchange.connecting && now >= exchange.connectDeadline) {
            cutLocked(exchange,
                      "connect timed out after " + std::to_string(exchange.limits.connect) + "s");
        }
    }
}

int exchangeIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

Exchange* exchangeOf(const SSL* ssl) {
    return static_cast<Exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchangeIndex()));
}

// The stream guard: a filter below TLS, between OpenSSL and the socket. The client library
// reads a status line and headers without any limit of its own, so the bytes it may read are
// counted here: before the head has been read, 64 KiB and the framing allowance; after it, the
// body limit and the allowance. A read past them fails at once, as does any read or write
// once the exchange is cut. The count is of TLS records, which hold a little more than the
// bytes they carry: the exact size and line count of a head are checked once it is parsed.
int guardRead(BIO* bio, char* out, int size) {
    auto* exchange = static_cast<Exchange*>(BIO_get_data(bio));
    BIO* next = BIO_next(bio);
    BIO_clear_retry_flags(bio);
    if (!exchange || !next || exchange->cut) return -1;
    if (exchange->handshakeDone) {
        size_t allowed = kMaxHeaderBlock + kFramingAllowance;
        if (exchange->headRead) allowed += exchange->limit + exchange->limit / 64;
        if (exchange->streamBytes > allowed) {
            cutExchange(*exchange,
                        exchange->headRead ? tooLarge(exchange->limit) : "header block too large");
            return -1;
        }
    }
    int got = BIO_read(next, out, size);
    BIO_copy_next_retry(bio);
    if (got > 0) {
        if (exchange->handshakeDone) exchange->streamBytes += static_cast<size_t>(got);
        exchange->lastData = Clock::now();
    } else if (!BIO_should_retry(bio)) {
        exchange->peerClosed = true;
    }
    return got;
}

int guardWrite(BIO* bio, const char* in, int size) {
    auto* exchange = static_cast<Exchange*>(BIO_get_data(bio));
    BIO* next = BIO_next(bio);
    BIO_clear_retry_flags(bio);
    if (!exchange || !next || exchange->cut) return -1;
    int put = BIO_write(next, in, size);
    BIO_copy_next_retry(bio);
    return put;
}

long guardControl(BIO* bio, int command, long number, void* pointer) {
    BIO* next = BIO_next(bio);
    return next ? BIO_ctrl(next, command, number, pointer) : 0;
}

int guardCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int streamGuardType() {
    static const int type = BIO_get_new_index() | BIO_TYPE_FILTER;
    return type;
}

const BIO_METHOD* streamGuardMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* created = BIO_meth_new(streamGuardType(), "kestro-agent stream guard");
        if (created) {
            BIO_meth_set_read(created, guardRead);
            BIO_meth_set_write(created, guardWrite);
            BIO_meth_set_ctrl(created, guardControl);
            BIO_meth_set_create(created, guardCreate);
        }
        return created;
    }();
    return method;
}

// Puts the stream guard between the connection's TLS and its socket, before the first byte
// of the handshake; the guard then owns the socket BIO. Without it the exchange is cut: no
// request goes out unguarded.
void guardStream(SSL* ssl, Exchange& exchange) {
    BIO* socketBio = SSL_get_rbio(ssl);
    const BIO_METHOD* method = streamGuardMethod();
    if (socketBio && BIO_method_type(socketBio) == streamGuardType()) return;
    BIO* guard = method ? BIO_new(method) : nullptr;
    if (!socketBio || socketBio != SSL_get_wbio(ssl) || !guard || BIO_up_ref(socketBio) != 1) {
        if (guard) BIO_free(guard);
        cutExchange(exchange, "could not guard the TLS stream");
        return;
    }
    BIO_set_data(guard, &exchange);
    BIO_push(guard, socketBio);
    SSL_set_bio(ssl, guard, guard);
}

void onTlsEvent(const SSL* ssl, int where, int) {
    Exchange* exchange = exchangeOf(ssl);
    if (!exchange) return;
    if (where & SSL_CB_HANDSHAKE_START) guardStream(const_cast<SSL*>(ssl), *exchange);
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT) exchange->peerClosed = true;
    if (where & SSL_CB_HANDSHAKE_DONE) {
        exchange->handshakeDone = true;
        std::lock_guard<std::mutex> lock(exchange->mutex);
        exchange->connecting = false;
        exchange->changed.notify_all();
    }
}

int recordVerifyError(int ok, X509_STORE_CTX* store) {
    if (!ok) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        Exchange* exchange = ssl ? exchangeOf(ssl) : nullptr;
        if (exchange && exchange->verifyError == X509_V_OK) {
            exchange->verifyError = X509_STORE_CTX_get_error(store);
        }
    }
    return ok;
}

void holdSocket(Exchange& exchange, int socketFd) {
    std::lock_guard<std::mutex> lock(exchange.mutex);
    // The library opens one socket per address it tries; the last one is the hop's.
    if (exchange.socketCopy >= 0) close(exchange.socketCopy);
    exchange.socketCopy = fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
    if (exchange.cut && exchange.socketCopy >= 0) shutdown(exchange.socketCopy, SHUT_RDWR);
}

// The size of a parsed head as it came: status line, each header line, the blank line.
size_t headSize(const httplib::Response& response) {
    size_t size = response.version.size() + 5 + response.reason.size() + 2 + 2;
    for (const auto& [name, value] : response.headers) size += name.size() + 2 + value.size() + 2;
    return size;
}

bool isRedirect(int status) { return status > 300 && status < 400; }

// Checks the head before any body is read; false (with the cause noted) to end the hop.
bool acceptHead(Exchange& exchange, const httplib::Response& response, std::string& body) {
    exchange.headRead = true;
    if (response.headers.size() > kMaxHeaderLines || headSize(response) > kMaxHeaderBlock) {
        noteCause(exchange, "header block too large");
        return false;
    }
    // A redirect's body is counted but never kept or read.
    if (isRedirect(response.status)) return true;
    // Nothing asks for compression, so an encoded answer comes from a broken proxy or an
    // attacker; decoding it would let a few kilobytes grow into gigabytes.
    std::string encoding = response.get_header_value("Content-Encoding");
    if (!encoding.empty() && lowerCase(encoding) != "identity") {
        noteCause(exchange, "unrequested content encoding \"" + encoding + "\"");
        return false;
    }
    std::string length = response.get_header_value("Content-Length");
    if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos) {
        if (length.size() > 19 || std::strtoull(length.c_str(), nullptr, 10) > exchange.limit) {
            noteCause(exchange, tooLarge(exchange.limit));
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

// What one hop gave: a response, or the cause of its failure.
struct Hop {
    RequestResult response;
    std::string cause;
};

// A library time-out for a limit: the limit itself when it ends before the deadline, else a
// little past the deadline, so that the watchdog's cause ("timed out after <n>s") wins.
Milliseconds libraryTimeout(int limitSeconds, Milliseconds left) {
    Milliseconds limit = std::chrono::seconds(limitSeconds);
    return limit < left ? limit : left + Milliseconds(1000);
}

// One hop: a fresh verified TLS client that lives for this exchange only.
Hop sendOnce(Exchange& exchange, const Target& target, const std::string& method,
             const httplib::Headers& headers, const std::string& body,
             const std::string& contentType) {
    exchange.handshakeDone = false;
    exchange.headRead = false;
    exchange.peerClosed = false;
    exchange.streamBytes = 0;
    exchange.verifyError = X509_V_OK;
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
    std::string tunnelCause;
    TunnelClient client(target.host, target.port, proxy ? &*proxy : nullptr, tunnelCause);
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
    client.set_follow_location(false);
    client.set_keep_alive(false);
    // Bodies are taken as they come; an encoded one is refused by acceptHead.
    client.set_decompress(false);
    client.set_connection_timeout(libraryTimeout(exchange.limits.connect, left));
    Milliseconds readTimeout = libraryTimeout(exchange.limits.read, left);
    client.set_read_timeout(readTimeout);
    client.set_write_timeout(kWriteTimeoutSeconds, 0);
    client.set_socket_options([&exchange](socket_t socketFd) {
        httplib::default_socket_options(socketFd);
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

    std::string received;
    size_t receivedBytes = 0;
    bool redirect = false;
    httplib::Request request;
    request.method = method;
    request.path = target.path;
    request.headers = headers;
    if (method == "POST") {
        if (!contentType.empty()) request.headers.emplace("Content-Type", contentType);
        request.body = body;
    }
    request.response_handler = [&](const httplib::Response& head) {
        redirect = isRedirect(head.status);
        return acceptHead(exchange, head, received);
    };
    request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        if (receivedBytes + size > exchange.limit) {
            noteCause(exchange, tooLarge(exchange.limit));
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
    if (!answered || exchange.cut) {
        std::string cause = tunnelCause.empty() || exchange.cut
                                ? describeFailure(exchange, error, target, readTimeout)
                                : tunnelCause;
        if (proxy) cause = "proxy " + proxyName(*proxy) + ": " + cause;
        return {std::nullopt, cause};
    }
    HttpResponse result;
    result.status = response.status;
    result.headers.assign(response.headers.begin(), response.headers.end());
    // Moved, not copied: a large body would otherwise be held twice at the peak.
    result.body = std::move(received);
    return {std::move(result), ""};
}

// Follows the request through its redirects; the response, or none with the failing hop's
// URL and cause in failedAt and cause.
RequestResult followRequest(Exchange& exchange, const std::string& server, const std::string& token,
                            const std::string& method, const std::string& path,
                            const std::string& body, const std::string& contentType,
                            std::string& failedAt, std::string& cause) {
    Target target{server, kHttpsPort, path};
    std::string currentMethod = method;
    std::string currentBody = body;
    for (int redirects = 0;; ++redirects) {
        // The token goes to the configured host only: a redirect elsewhere gets the other
        // standard headers without it.
        bool ownHost = lowerCase(target.host) == lowerCase(server);
        httplib::Headers headers;
        for (const auto& header : standardHeaders(token)) {
            if (ownHost || header.first != "Token") headers.insert(header);
        }
        if (currentMethod == "GET" && !contentType.empty()) {
            headers.emplace("Content-Type", contentType);
        }
        failedAt = currentMethod + " " + urlOf(target);
        Hop hop = sendOnce(exchange, target, currentMethod, headers, currentBody, contentType);
        if (!hop.response) {
            cause = hop.cause;
            return std::nullopt;
        }
        HttpResponse& response = *hop.response;
        if (!isRedirect(response.status)) return std::move(hop.response);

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
                          const std::string& body, const std::string& contentType, bool debug) {
    Exchange exchange;
    exchange.limits = timeLimits;
    exchange.limit = responseLimit;
    exchange.deadline = Clock::now() + std::chrono::seconds(exchange.limits.total);
    std::thread watchdog([&exchange] { watch(exchange); });

    std::string failedAt;
    std::string cause;
    RequestResult result;
    try {
        result = followRequest(exchange, server, token, method, path, body, contentType, failedAt,
                               cause);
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
    if (!result) logMessage("WARNING", "Request failed: " + failedAt + ": " + cause, debug);
    return result;
}

}  // namespace

HeaderList standardHeaders(const std::string& token) {
    return {
        {"Token", token},      {"Accept", "application/json"}, {"X-Agent-Version", kAgentVersion},
        {"agent", kAgentName}, {"version", kAgentVersion},
    };
}

RequestResult getRequest(const std::string& server, const std::string& token,
                         const std::string& path, bool debug, const std::string& contentType) {
    return withSigpipeIgnored(
        [&] { return sendRequest(server, token, "GET", path, "", contentType, debug); });
}

RequestResult postRequest(const std::string& server, const std::string& token,
                          const std::string& path, const std::string& body,
                          const std::string& contentType, bool debug) {
    return withSigpipeIgnored(
        [&] { return sendRequest(server, token, "POST", path, body, contentType, debug); });
}

std::optional<size_t> parseMaxResponseSize(const std::string& value) {
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    size_t bytes = std::strtoull(value.c_str(), nullptr, 10);
    if (bytes == 0) return std::nullopt;
    return bytes;
}

size_t readMaxResponseSize(const std::string& value, bool debug) {
    if (value.empty()) return kDefaultMaxResponseSize;
    if (std::optional<size_t> bytes = parseMaxResponseSize(value)) return *bytes;
    logMessage("WARNING",
               "Invalid 'max_response_size' in config. Using default (" +
                   std::to_string(kDefaultMaxResponseSize) + " bytes).",
               debug);
    return kDefaultMaxResponseSize;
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

std::string caFileProblem(const std::string& path) {
    return path.empty() ? "" : loadCertificates(path, nullptr);
}

std::string useCaFile(const std::string& path) {
    if (path.empty()) {
        X509_STORE_free(caFileStore);
        caFileStore = nullptr;
        return "";
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return "cannot read " + path + ": out of memory";
    std::string problem = loadCertificates(path, store);
    if (!problem.empty()) {
        X509_STORE_free(store);
        return problem;
    }
    X509_STORE_free(caFileStore);
    caFileStore = store;
    return "";
}

void warnIfTokenRefused(int status, bool debug) {
    if (status != 401 && status != 403) return;
    logMessage("WARNING",
               "The server refused the token (" + std::to_string(status) +
                   "); check auth_token in " + configFilePath,
               debug);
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
        for (const auto& [name, value] : standardHeaders(token)) {
            logMessage("DEBUG", "  Header: " + name + ": " + (name == "Token" ? kTokenMask : value),
                       debug);
        }
        for (const auto& [key, value] : params) {
            logMessage("DEBUG", "  Param: " + key + ": " + value, debug);
        }
    }

    RequestResult result = postRequest(server, token, path, buildFormBody(params),
                                       "application/x-www-form-urlencoded", debug);
    if (!result) {
        logMessage("ERROR", "API request failed: No response from " + server + path, debug);
        return std::nullopt;
    }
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
