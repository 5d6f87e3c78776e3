#include "tunnel_client.h"

#include <poll.h>

TunnelClient::TunnelClient(const std::string& host, int port, const HttpsProxy* proxy)
    : httplib::SSLClient(host, port), host_(host), port_(port), proxy_(proxy) {}

bool TunnelClient::connectionAlive() const {
    if (!socket_.is_open() || !socket_.ssl) return false;
    // Bytes of a record already taken in belong to no request yet sent.
    if (SSL_has_pending(socket_.ssl)) return false;
    // Readable while no request is out: a close_notify, a FIN or a reset, or bytes no request
    // asked for. The server's session tickets come before its first answer, which reads them,
    // so nothing that arrives between answers makes the connection worth keeping; peeking at
    // the socket would take a pending close_notify for data.
    pollfd wait{static_cast<int>(socket_.sock), POLLIN | POLLRDHUP, 0};
    return poll(&wait, 1, 0) == 0;
}

bool TunnelClient::create_and_connect_socket(Socket& socket, httplib::Error& error) {
    // As the library's own: no TLS context, no socket.
    if (!is_valid()) return false;
    tunnelCause_.clear();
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
