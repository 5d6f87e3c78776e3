/*
 * Serves scripted answers over TLS, byte for byte, so that a test can send delayed, endless, cut
 * off or otherwise odd responses. One thread accepts clients and serves them one after another: it
 * reads a request, asks the answer callback for a list of chunks and plays them until a write
 * fails, the client closes or the server stops. The destructor sets the stop flag, shuts the
 * sockets down to wake that thread and joins it before releasing anything. Helpers build plain
 * HTTP answers and small compressed bodies that decode to many zeros.
 */
#include "support/raw_tls_server.h"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/harness.h"

namespace testing_support {

namespace {

// Waits up to ms, in short steps, for the server to stop or the client to close; false when
// either happened.
bool pause(int client, int ms, const std::atomic<bool>& stopping) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        // The full time has passed with the client still there, the one case that gives true.
        if (left <= 0) return true;
        pollfd watch{client, POLLRDHUP, 0};
        // Each poll lasts at most 20 ms, which bounds how late stopping is noticed. Only POLLRDHUP
        // is asked for, so data from the client does not cut the pause short; POLLHUP and POLLERR
        // are reported unasked.
        if (poll(&watch, 1, static_cast<int>(std::min<long long>(left, 20))) > 0 &&
            (watch.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            return false;
        }
    }
    return false;
}

bool writeAll(SSL* ssl, const std::string& bytes) {
    size_t done = 0;
    // Empty bytes give true without a call to SSL_write, so a chunk can serve for its delay or its
    // close alone.
    while (done < bytes.size()) {
        int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

size_t announcedLength(const std::string& head) {
    size_t at = 0;
    // The search starts at the first line end and so skips the request line. In "POST /x
    // HTTP/1.1\r\nContent-Length: 12" the line end is at 16, the name is compared at 18, and
    // strtoul skips the space and gives 12. The first such header wins; without one the length is
    // 0.
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        static const char kName[] = "content-length:";
        if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0) {
            return std::strtoul(head.c_str() + at + sizeof kName - 1, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

RawTlsServer::RawTlsServer(RawAnswer answer, RawServerOptions options)
    : answer_(std::move(answer)), options_(std::move(options)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ ||
        SSL_CTX_use_certificate_chain_file(ctx_, certPath(options_.certName + ".pem").c_str()) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certPath(options_.certName + ".key").c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("raw TLS server cannot load certificate " + options_.certName);
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Shared as the HTTP library's servers share it: the connections they leave in TIME_WAIT
    // would otherwise hold the port against this listener.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 8) != 0) {
        // The reason is copied before close, which may change errno. A constructor that throws
        // gets no destructor call, so the listener and the context are released here.
        std::string reason = std::strerror(errno);
        close(listener_);
        SSL_CTX_free(ctx_);
        throw std::runtime_error("raw TLS server cannot listen on " + options_.host + ":" +
                                 std::to_string(options_.port) + ": " + reason);
    }
    thread_ = std::thread([this] {
        // A client that goes away mid-write must give this thread EPIPE, not the process a
        // SIGPIPE: the signal a write raises is sent to the writing thread, which blocks it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stopping_) {
            int client = accept(listener_, nullptr, nullptr);
            // accept fails once the destructor has shut the listener down, which ends the thread.
            if (client < 0) break;
            client_ = client;
            serve(client, connections_++);
            // Cleared before the close, so that a destructor reading it afterwards does not shut
            // down a number that may by then belong to another descriptor.
            client_ = -1;
            close(client);
        }
    });
}

RawTlsServer::~RawTlsServer() {
    // The flag comes first so that the woken thread sees it. shutdown wakes a blocked accept or
    // read but keeps the descriptor numbers taken; the listener and context are released only
    // after the join, when the thread no longer uses them.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    int client = client_;
    if (client >= 0) shutdown(client, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
}

std::string RawTlsServer::readRequest(SSL* ssl, std::string& pending, bool first) {
    std::string head = std::move(pending);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    pending.clear();
    char buf[4096];
    size_t end = std::string::npos;
    // Reads until the blank line, the client's close or 1 MiB without a blank line. In the last
    // two cases end stays npos, and all that came counts as the head, with an empty body.
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < (1u << 20)) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    std::string body = end == std::string::npos ? "" : head.substr(end + 4);
    head = head.substr(0, end);
    // The first request is recorded even when empty, so a client that shook hands and sent nothing
    // still leaves an entry. A later empty one only means that no further request came.
    if (first || !head.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
    }
    size_t length = announcedLength(head);
    while (options_.readBody && body.size() < length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    // What came beyond the body belongs to the next request.
    if (body.size() > length) pending = body.substr(length);
    return head;
}

void RawTlsServer::serve(int client, long connection) {
    if (options_.stallHandshake && options_.stallHandshake(connection)) {
        // No handshake takes place: the connection is held, a second at a time, until the client
        // closes or the server stops. Other clients wait in the backlog meanwhile.
        while (pause(client, 1000, stopping_)) {
        }
        return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
        std::string pending;
        std::string head = readRequest(ssl, pending, true);
        bool open = true;
        // The callback runs once per connection and sees the first request's head only. A request
        // read for a later chunk is recorded but does not change the answer.
        for (const RawChunk& chunk : answer_(connection, head)) {
            if (!open) break;
            if (chunk.readRequest) readRequest(ssl, pending, false);
            // The delay comes before each repetition, so 3 repeats with 100 ms take about 300 ms.
            // An endless chunk ignores repeat and ends only when open turns false, which also
            // drops the chunks after it.
            for (size_t i = 0; open && (chunk.endless || i < chunk.repeat); ++i) {
                if (chunk.delayMs > 0) open = pause(client, chunk.delayMs, stopping_);
                open = open && !stopping_ && writeAll(ssl, chunk.bytes);
            }
            // Without close_notify the client sees the connection end with no proper TLS close.
            // After it nothing more can be written, so it belongs on the last chunk that sends
            // bytes.
            if (open && chunk.closeNotify) SSL_shutdown(ssl);
        }
    }
    // SSL_set_fd leaves the socket's ownership with the caller, so the accept loop still has to
    // close client.
    SSL_free(ssl);
}

std::vector<std::string> RawTlsServer::requestHeads() const {
    // The server thread may be appending, so the copy is made under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

std::string compressZeros(const std::string& encoding, size_t decoded) {
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    if (encoding == "gzip") {
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
        // One block of 1 MiB is fed again and again, so the decoded size never has to fit in
        // memory. The condition <= guarantees one finishing pass: for 2 MiB the passes feed 1 MiB,
        // 1 MiB and then 0 bytes with Z_FINISH; for 2.5 MiB the last feeds 0.5 MiB.
        for (size_t fed = 0; fed <= decoded; fed += zeros.size()) {
            bool last = fed + zeros.size() > decoded;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = last ? static_cast<uInt>(decoded - fed) : static_cast<uInt>(zeros.size());
            do {
                z.next_out = reinterpret_cast<Bytef*>(buffer);
                z.avail_out = sizeof buffer;
                deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                out.append(buffer, sizeof buffer - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        return out;
    }
    // Any encoding other than "gzip" gets Brotli.
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
    for (size_t fed = 0; fed <= decoded; fed += zeros.size()) {
        bool last = fed + zeros.size() > decoded;
        size_t availIn = last ? decoded - fed : zeros.size();
        const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(zeros.data());
        do {
            size_t availOut = sizeof buffer;
            uint8_t* nextOut = reinterpret_cast<uint8_t*>(buffer);
            BrotliEncoderCompressStream(state,
                                        last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                                        &availIn, &nextIn, &availOut, &nextOut, nullptr);
            out.append(buffer, sizeof buffer - availOut);
        } while (availIn > 0 || BrotliEncoderHasMoreOutput(state) ||
                 (last && !BrotliEncoderIsFinished(state)));
    }
    BrotliEncoderDestroyInstance(state);
    return out;
}

// extraHeaders is pasted in as it is, so each header in it must end with "\r\n". Content-Length is
// the size of body as sent, so a compressed body is counted in its compressed form.
std::string rawHttpAnswer(int status, const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace testing_support
