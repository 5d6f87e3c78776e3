#include "tunnel_client.h"

TunnelClient::TunnelClient(const std::string& host, int port, const HttpsProxy* proxy,
                           std::string& tunnelCause)
    : httplib::SSLClient(host, port),
      host_(host),
      port_(port),
      proxy_(proxy),
      tunnelCause_(tunnelCause) {}

bool TunnelClient::create_and_connect_socket(Socket& socket, httplib::Error& error) {
    // As the library's own: no TLS context, no socket.
    if (!is_valid()) return false;
    if (!proxy_) return httplib::ClientImpl::create_and_connect_socket(socket, error);
    auto millis = [](time_t seconds, time_t micros) {
        return static_cast<int>(seconds * 1000 + micros / 1000);
    };
    int fd =
        openTunnel(*proxy_, host_, port_, millis(connection_timeout_sec_, connection_timeout_usec_),
                   millis(read_timeout_sec_, read_timeout_usec_), socket_options_, tunnelCause_);
    if (fd < 0) {
        error = httplib::Error::Connection;
        return false;
    }
    socket.sock = fd;
    return true;
}
