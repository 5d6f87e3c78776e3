// One request's shared state, its watchdog and its stream guard.
#include "request_exchange.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "stop_request.h"

const size_t kMaxHeaderBlock = 64 * 1024;

namespace {

// What the TLS stream may carry beyond the bytes it is limited for: record headers and tags,
// the session tickets after the handshake, the framing of a chunked body.
const size_t kFramingAllowance = 64 * 1024;

// How often the watchdog looks whether the agent is stopping.
constexpr std::chrono::milliseconds kStopLookInterval(100);

Exchange* exchangeOf(const SSL* ssl) {
    return static_cast<Exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchangeIndex()));
}

// Holds (on) or releases (off) the partial segments of the socket below the guard.
void setCork(BIO* socketBio, Exchange& exchange, bool on) {
    int fd = -1;
    if (BIO_get_fd(socketBio, &fd) < 0 || fd < 0) return;
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    exchange.corked = on;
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
            exchange->refused = true;
            cutExchange(*exchange,
                        exchange->headRead ? tooLarge(exchange->limit) : "header block too large");
            return -1;
        }
    }
    // Nothing is held once the answer is read for.
    if (exchange->corked) setCork(next, *exchange, false);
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
    // The library writes a request's head and its body apart: the head's record is held until
    // the body's first one is written, so they leave together in as few segments as fit, not
    // as a small one ahead of the body.
    bool first = exchange->handshakeDone && exchange->bytesWritten == 0;
    if (first && exchange->holdHead) setCork(next, *exchange, true);
    int put = BIO_write(next, in, size);
    BIO_copy_next_retry(bio);
    if (put > 0 && exchange->handshakeDone) exchange->bytesWritten += static_cast<size_t>(put);
    if (!first && exchange->corked) setCork(next, *exchange, false);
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

}  // namespace

// Ends the exchange's traffic: the stream guard refuses every further read and write, and the
// socket is shut down under the library's waits. Caller holds the mutex.
void cutLocked(Exchange& exchange, const std::string& cause) {
    if (exchange.cause.empty()) exchange.cause = cause;
    exchange.cut = true;
    if (exchange.socketCopy >= 0) shutdown(exchange.socketCopy, SHUT_RDWR);
}

std::string tooLarge(size_t limit) {
    return "response larger than " + std::to_string(limit) + " bytes";
}

void noteCause(Exchange& exchange, const std::string& cause) {
    std::lock_guard<std::mutex> lock(exchange.mutex);
    if (exchange.cause.empty()) exchange.cause = cause;
}

void refuseAnswer(Exchange& exchange, const std::string& cause) {
    exchange.refused = true;
    noteCause(exchange, cause);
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
        // A stop cannot wake the condition from its signal handler: the watchdog looks at it
        // every fraction of a second instead.
        exchange.changed.wait_until(lock, std::min(until, Clock::now() + kStopLookInterval));
        if (exchange.done || exchange.cut) continue;
        Clock::time_point now = Clock::now();
        if (stopRequested()) {
            cutLocked(exchange, "the agent is stopping");
        } else if (now >= exchange.deadline) {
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

void onTlsEvent(const SSL* ssl, int where, int) {
    Exchange* exchange = exchangeOf(ssl);
    if (!exchange) return;
    if (where & SSL_CB_HANDSHAKE_START) {
        guardStream(const_cast<SSL*>(ssl), *exchange);
        exchange->handshakeDone = false;
        // Before the ClientHello is written: the kept session goes into it.
        if (exchange->offeredSession)
            SSL_set_session(const_cast<SSL*>(ssl), exchange->offeredSession);
    }
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT) exchange->peerClosed = true;
    if (where & SSL_CB_HANDSHAKE_DONE) {
        exchange->handshakeDone = true;
        exchange->resumed = SSL_session_reused(const_cast<SSL*>(ssl)) == 1;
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

void adoptStream(SSL* ssl, Exchange& exchange) {
    SSL_CTX_set_ex_data(SSL_get_SSL_CTX(ssl), exchangeIndex(), &exchange);
    BIO* guard = SSL_get_rbio(ssl);
    if (guard && BIO_method_type(guard) == streamGuardType()) {
        BIO_set_data(guard, &exchange);
        exchange.handshakeDone = true;
    } else {
        cutExchange(exchange, "could not guard the TLS stream");
    }
}

void releaseStream(SSL* ssl) {
    SSL_CTX_set_ex_data(SSL_get_SSL_CTX(ssl), exchangeIndex(), nullptr);
    BIO* guard = SSL_get_rbio(ssl);
    if (guard && BIO_method_type(guard) == streamGuardType()) BIO_set_data(guard, nullptr);
}

void holdSocket(Exchange& exchange, int socketFd) {
    std::lock_guard<std::mutex> lock(exchange.mutex);
    // The library opens one socket per address it tries; the last one is the hop's.
    if (exchange.socketCopy >= 0) close(exchange.socketCopy);
    exchange.socketCopy = fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
    if (exchange.cut && exchange.socketCopy >= 0) shutdown(exchange.socketCopy, SHUT_RDWR);
}
