// The TLS client of every hop, direct or through the https_proxy tunnel.
#pragma once

#include <httplib.h>

#include <string>

#include "proxy.h"

// The TLS client of one hop; with a proxy its socket is a tunnel, opened by openTunnel, and
// the library's own proxy code (which would copy Proxy-Authorization into the tunnelled
// request, where the management server would read it) stays unused. A derived class because
// the library's only seam for the socket is that virtual function.
class TunnelClient : public httplib::SSLClient {
  public:
    // proxy null: a direct client. tunnelCause receives why a tunnel could not be opened.
    TunnelClient(const std::string& host, int port, const HttpsProxy* proxy,
                 std::string& tunnelCause);

  private:
    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override;

    std::string host_;
    int port_;
    const HttpsProxy* proxy_;
    std::string& tunnelCause_;
};
