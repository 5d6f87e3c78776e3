#include "connection_cache.h"

#include <strings.h>

#include <chrono>

const int kMaxIdleMilliseconds = 2000;

namespace {

using Clock = std::chrono::steady_clock;

bool enabled = false;
// Raw pointers on purpose: nothing of them runs at exit, after OpenSSL has cleaned up.
TunnelClient* keptClient = nullptr;
std::string keptHost;
int keptPort = 0;
SSL_SESSION* session = nullptr;
Clock::time_point keptIdleSince;
bool silent = false;

void forgetSession() {
    SSL_SESSION_free(session);
    session = nullptr;
}

// The library calls this for every session the server hands out (TLS 1.2 after the handshake,
// each TLS 1.3 ticket as it arrives). A copy is kept: OpenSSL marks the connection's own session
// not resumable when the connection ends without a close_notify, as a dead kept one does.
int keepNewSession(SSL*, SSL_SESSION* fresh) {
    SSL_SESSION* copy = SSL_SESSION_dup(fresh);
    if (!copy) return 0;
    forgetSession();
    session = copy;
    return 0;  // the library keeps its reference to fresh
}

TunnelClient* makeKeptClient(const std::string& host, int port, const HttpsProxy* proxy) {
    auto* client = new TunnelClient(host, port, proxy);
    if (SSL_CTX* context = client->ssl_context()) {
        SSL_CTX_set_session_cache_mode(context,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(context, keepNewSession);
    }
    return client;
}

}  // namespace

void setConnectionReuse(bool on) {
    closeKeptConnection();
    forgetSession();
    enabled = on;
}

bool connectionReuse() { return enabled; }

HopClient hopClient(const std::string& host, int port, bool ownServer, const HttpsProxy* proxy) {
    HopClient hop;
    if (!enabled || !ownServer) {
        hop.owned = std::make_unique<TunnelClient>(host, port, proxy);
        hop.client = hop.owned.get();
        return hop;
    }
    if (keptClient && (strcasecmp(keptHost.c_str(), host.c_str()) != 0 || keptPort != port)) {
        closeKeptConnection();
        forgetSession();
    }
    if (!keptClient) {
        keptClient = makeKeptClient(host, port, proxy);
        keptHost = host;
        keptPort = port;
    }
    hop.client = keptClient;
    hop.kept = true;
    // A connection the server may close under the request, or already closed, is not written
    // to: the request goes on a new one.
    bool fresh = Clock::now() - keptIdleSince <= std::chrono::milliseconds(kMaxIdleMilliseconds);
    hop.reused = fresh && keptClient->connectionAlive();
    if (!hop.reused && keptClient->socketFd() >= 0) {
        dropKeptConnection();
        keptClient = makeKeptClient(host, port, proxy);
        hop.client = keptClient;
    }
    return hop;
}

void keptHopEnded() { keptIdleSince = Clock::now(); }

SSL_SESSION* keptSession() { return session; }

void dropKeptConnection() {
    delete keptClient;
    keptClient = nullptr;
}

void closeKeptConnection() {
    dropKeptConnection();
    silent = false;
}

void noteServerSilent() { silent = enabled; }

bool serverSilent() { return enabled && silent; }
