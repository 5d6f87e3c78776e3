// The connection kept for a cycle and the TLS session kept between cycles (reuse_connections=yes):
// the requests of one cycle to the server share one kept-alive connection, and the next cycle's
// first connection resumes the session instead of a full handshake. Off, every hop gets a
// client of its own, as without the setting.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "proxy.h"
#include "tunnel_client.h"

// Turns the keeping on or off; either way the kept connection and session are dropped (a reload
// may have changed the server, the proxy or the trusted authorities).
void setConnectionReuse(bool on);
bool connectionReuse();

// The client of one hop, lent by hopClient.
struct HopClient {
    TunnelClient* client = nullptr;       // never null once lent
    bool kept = false;                    // the kept client: it outlives the hop
    bool reused = false;                  // its connection was open and alive: no handshake
    std::unique_ptr<TunnelClient> owned;  // a client for this hop only
};

// The client for a hop to host:port. With the setting on and ownServer (the configured server,
// which alone gets the token), the kept client, made at first use; otherwise a fresh one of the
// hop's own, so a redirect elsewhere never shares the server's connection or session. The kept
// connection is used again only when connectionAlive says so and it has been idle for at most
// kMaxIdleMilliseconds; else it is closed here and the hop makes a new one.
HopClient hopClient(const std::string& host, int port, bool ownServer, const HttpsProxy* proxy);

// The longest a kept connection may lie idle and still be used: below Apache's 5 s, the
// shortest keep-alive time-out in common use, so the server does not close it under a request.
extern const int kMaxIdleMilliseconds;

// The kept client's hop ended with an answer that leaves the connection fit for the next one.
void keptHopEnded();

// The kept session to offer at the next handshake of the kept client; null for none.
SSL_SESSION* keptSession();

// Closes and drops the kept client after a hop that failed or whose connection is not to be used
// again. The session stays for the next handshake.
void dropKeptConnection();

// The end of a cycle: dropKeptConnection, and the server counts as answering again.
void closeKeptConnection();

// With the setting on: the configured server failed to answer a request of this cycle (no
// connection, TLS failure, time-out, a cut answer), so the cycle's later requests are not tried.
void noteServerSilent();
bool serverSilent();
