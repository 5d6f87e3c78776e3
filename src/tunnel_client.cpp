#include "tunnel_client.h"

#include <poll.h>
#include <sys/socket.h>

TunnelClient::TunnelClient(const std::string& host, int port, const HttpsProxy* proxy)
    : httplib::SSLClient(host, port), host_(host), port_(port), proxy_(proxy) {}

bool TunnelClient::connectionAlive() const {
    if (!socket_.is_open() || !socket_.ssl) return false;
    // Readable while no request is out: closed or reset (nothing to peek), or a late record
    // such as a session ticket, which the next read takes in its stride.
    pollfd wait{static_cast<int>(socket_.sock), POLLIN, 0};
    if (poll(&wait, 1, 0) == 0) return true;
    char byte = 0;
    return recv(static_cast<int>(socket_.sock), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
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
