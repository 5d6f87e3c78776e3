#include "answer_segments.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace mgmt {

namespace {

void cork(const httplib::Request& req, int on) {
    // A plain connection's socket is out of the handlers' reach; it stays as it was.
    if (!req.ssl) return;
    int fd = SSL_get_fd(req.ssl);
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

}  // namespace

void sendAnswersWhole(httplib::Server& server, httplib::Logger logger) {
    // The library calls the post-routing handler right before it writes the head and the logger
    // right after the body, on every answer it writes: the cork never outlives its answer (and
    // the kernel would send what it holds after 200 ms in any case).
    server.set_post_routing_handler(
        [](const httplib::Request& req, httplib::Response&) { cork(req, 1); });
    server.set_logger(
        [logger = std::move(logger)](const httplib::Request& req, const httplib::Response& res) {
            cork(req, 0);
            if (logger) logger(req, res);
        });
}

}  // namespace mgmt
