// A TLS server on a bare socket, for the answers an HTTP server library will not send: each
// connection follows a script of raw bytes, pauses and endless streams, or never finishes its
// handshake. Connections are served one at a time, in the order they arrive.
#pragma once

#include <openssl/ossl_typ.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One piece of an answer: after delayMs, bytes written repeat times in a row, or for as long
// as the client reads them when endless is set. readRequest: first the next request on the
// same connection is read (head and announced body) and recorded, as a kept-alive server
// would; closeNotify: the bytes are followed by a TLS close_notify.
struct RawChunk {
    std::string bytes;
    int delayMs = 0;
    size_t repeat = 1;
    bool endless = false;
    bool readRequest = false;
    bool closeNotify = false;
};

// The answer to the connection numbered `connection` (from 0) whose request head (request
// line and headers, up to the blank line) was requestHead.
using RawAnswer =
    std::function<std::vector<RawChunk>(long connection, const std::string& requestHead)>;

// How the server listens and reads.
struct RawServerOptions {
    std::string certName = "localhost";  // "localhost", "other", "sancn" or "selfsigned"
    int port = 443;
    std::string host = "127.0.0.1";
    // Read the request body that Content-Length announces before answering; when off, the
    // answer goes out as soon as the head is in and the socket closes with the body unread.
    bool readBody = true;
    // Connections for which this says true get the TCP connection only: the ClientHello is
    // never answered, until the client gives up.
    std::function<bool(long connection)> stallHandshake;
};

class RawTlsServer {
  public:
    RawTlsServer(RawAnswer answer, RawServerOptions options = {});
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;

    // The request heads received so far, in order.
    std::vector<std::string> requestHeads() const;
    // Connections accepted so far.
    long connections() const { return connections_; }

  private:
    void serve(int client, long connection);
    // Reads one request head and its announced body and records the head (a later one only
    // when it came); pending holds what came beyond them.
    std::string readRequest(SSL* ssl, std::string& pending, bool first);

    RawAnswer answer_;
    RawServerOptions options_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> client_{-1};
    std::atomic<long> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// "HTTP/1.1 <status> X\r\n" + extraHeaders (each ending in "\r\n") + "Content-Length: <n>\r\n"
// + "Connection: close\r\n\r\n" + body: a well-formed answer in one piece.
std::string rawHttpAnswer(int status, const std::string& body,
                          const std::string& extraHeaders = "");

// `decoded` zero bytes compressed with encoding ("gzip" or "br"), made in pieces so that the
// test never holds them: a compression bomb.
std::string compressZeros(const std::string& encoding, size_t decoded);

}  // namespace testing_support
