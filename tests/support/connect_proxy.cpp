/*
 * Accepts clients on a loopback listener and gives each a thread of its own, which reads the
 * request head, decides on an answer and, if a tunnel opens, copies bytes both ways until one end
 * closes. The constructor starts the accept loop in serve(), which hands each socket to handle().
 * The test thread and the tunnel threads share the settings and the records under mutex_, while
 * stopping_ ends the loops when the proxy is destroyed.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

void sendAll(int fd, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
        // send may take only part of the data, so the loop resumes at sent. MSG_NOSIGNAL turns a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// The target of "CONNECT host:port HTTP/1.1": a connected socket, or -1.
int connectTarget(const std::string& head) {
    // In "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, so authority is the 13
    // characters "localhost:443" with its colon at 9.
    size_t start = head.find(' ');
    size_t end = head.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos) return -1;
    std::string authority = head.substr(start + 1, end - start - 1);
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = authority.substr(0, colon);
    // Only the loopback: names the agent tunnels to in these tests all mean 127.0.0.1.
    if (host != "localhost" && host != "127.0.0.1") return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname writes the port the kernel chose into address, which is how a requested port 0
    // becomes a real port_.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Taken before close, which may change errno.
        std::string cause = std::strerror(errno);
        close(listener_);
        throw std::runtime_error("ConnectProxy: cannot listen: " + cause);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
    stopping_ = true;
    // Wakes the accept4 that serve() blocks in; stopping_ is already true, so the loop ends. After
    // the join nothing adds to tunnels_, so it can be walked without the mutex.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    for (std::thread& tunnel : tunnels_) tunnel.join();
}

void ConnectProxy::requireCredentials(const std::string& basic) {
    std::lock_guard<std::mutex> lock(mutex_);
    credentials_ = basic;
}

void ConnectProxy::refuseWith(const std::string& statusLine) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = statusLine;
}

std::vector<std::string> ConnectProxy::heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

std::string ConnectProxy::relayed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return relayed_;
}

void ConnectProxy::serve() {
    while (!stopping_) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        tunnels_.emplace_back([this, client] { handle(client); });
    }
}

void ConnectProxy::handle(int client) {
    std::string head;
    char c = 0;
    // Read byte by byte so that nothing after the blank line is taken: those bytes belong to the
    // tunnel. An early close or 16384 bytes also end the loop, and what was read is still
    // recorded.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 &&
           recv(client, &c, 1, 0) == 1) {
        head.push_back(c);
    }
    std::string credentials;
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
        credentials = credentials_;
        refusal = refusal_;
    }
    // The line breaks on both sides make the whole header line match, so with "abc" required,
    // "abcd" is not accepted.
    std::string expected = "\r\nProxy-Authorization: Basic " + credentials + "\r\n";
    int target = -1;
    // A refusal comes before the credentials check, and both come before any connection to the
    // target is tried.
    if (!refusal.empty()) {
        sendAll(client, refusal + "\r\nContent-Length: 0\r\n\r\n");
    } else if (!credentials.empty() && head.find(expected) == std::string::npos) {
        sendAll(client,
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
    } else if (head.rfind("CONNECT ", 0) != 0 || (target = connectTarget(head)) < 0) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    } else {
        sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        pollfd ends[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        char buffer[16384];
        bool open = true;
        while (open && !stopping_) {
            // The 100 ms timeout lets an idle tunnel notice stopping_.
            if (poll(ends, 2, 100) < 0) break;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = recv(ends[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                {
                    // Recorded before it is forwarded, so a test that has seen the bytes arrive
                    // also finds them in relayed().
                    std::lock_guard<std::mutex> lock(mutex_);
                    relayed_.append(buffer, static_cast<size_t>(n));
                }
                sendAll(ends[1 - i].fd, std::string(buffer, static_cast<size_t>(n)));
            }
        }
        close(target);
    }
    close(client);
}

}  // namespace testing_support
