// The TLS client of every hop, direct or through the https_proxy tunnel.
#pragma once

#include <httplib.h>

#include <string>

#include "proxy.h"

// The TLS client of one hop (or, with reuse_connections, of the hops of one cycle to the
// server); with a proxy its socket is a tunnel, opened by openTunnel, and the library's own
// proxy code (which would copy Proxy-Authorization into the tunnelled request, where the
// management server would read it) stays unused. A derived class because the library's only
// seam for the socket is that virtual function, and its open connection is a protected member.
class TunnelClient : public httplib::SSLClient {
  public:
    // proxy null: a direct client.
    TunnelClient(const std::string& host, int port, const HttpsProxy* proxy);

    // Why the last tunnel could not be opened; "" when it could (or there is no proxy).
    const std::string& tunnelCause() const { return tunnelCause_; }

    // Whether a connection is open with nothing on it between answers: no byte left unread
    // from the last answer, nothing the server sent since (its close_notify, a FIN or a reset,
    // or bytes no request asked for).
    bool connectionAlive() const;
    // The open connection's TLS object and socket (null and -1 when none is open).
    SSL* tlsConnection() const { return socket_.ssl; }
    int socketFd() const { return socket_.is_open() ? static_cast<int>(socket_.sock) : -1; }

  private:
    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override;

    std::string host_;
    int port_;
    const HttpsProxy* proxy_;
    std::string tunnelCause_;
};
