// One request's shared state: its deadline and limits, the watchdog thread that cuts it at the
// deadline or when the agent is asked to stop, and the stream guard below TLS that counts and
// limits what the server may send.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "request_limits.h"

using Clock = std::chrono::steady_clock;

// The most a status line and headers may take.
extern const size_t kMaxHeaderBlock;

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
    // An answer came, and the agent refused it (a head or body over the bounds, an encoding
    // not asked for, a redirect it may not follow): no outage of the server.
    std::atomic<bool> refused{false};

    // The current hop's, on the requesting thread only.
    bool handshakeDone = false;
    bool headRead = false;
    bool peerClosed = false;  // the server closed or broke the connection, or sent close_notify
    size_t streamBytes = 0;   // read from the socket since the handshake
    size_t bytesWritten = 0;  // of the request, written to the socket since the handshake
    bool holdHead = false;    // the request has a body: its head waits for the body's first part
    bool corked = false;      // the head is held, to leave with the body in as few segments
    Clock::time_point lastData;
    int verifyError = X509_V_OK;
    SSL_SESSION* offeredSession = nullptr;  // resumed at the hop's handshake, when set
    bool resumed = false;                   // the hop's handshake resumed a session
};

// "response larger than <limit> bytes".
std::string tooLarge(size_t limit);

// Notes the first reason the request failed, without cutting it.
void noteCause(Exchange& exchange, const std::string& cause);

// noteCause for an answer that came and is refused.
void refuseAnswer(Exchange& exchange, const std::string& cause);

// cutExchange for a caller that holds the exchange's mutex.
void cutLocked(Exchange& exchange, const std::string& cause);

// Ends the exchange's traffic: the stream guard refuses every further read and write, and the
// socket is shut down under the library's waits.
void cutExchange(Exchange& exchange, const std::string& cause);

// The watchdog's loop: cuts the exchange at its deadline (or its connect deadline), or when a
// stop is asked for, until done.
void watch(Exchange& exchange);

// The SSL_CTX ex-data index that leads from a connection to its exchange.
int exchangeIndex();

// The TLS info callback: puts the stream guard in place at the handshake's start and notes the
// handshake's end and the server's alerts.
void onTlsEvent(const SSL* ssl, int where, int);

// The verify callback: keeps the first certificate error for the failure line.
int recordVerifyError(int ok, X509_STORE_CTX* store);

// A kept connection taken up by a new exchange: its stream guard counts and limits for this
// exchange from here on, the handshake being long done.
void adoptStream(SSL* ssl, Exchange& exchange);

// The kept connection's stream guard and context let go of an exchange that ends; until the
// next adoptStream the guard refuses every read and write.
void releaseStream(SSL* ssl);

// Keeps a duplicate of the hop's socket, for shutting it down from the watchdog.
void holdSocket(Exchange& exchange, int socketFd);
