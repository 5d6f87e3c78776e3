// A small HTTP proxy that opens CONNECT tunnels, as the agent's https_proxy setting meets
// one: it records each CONNECT head and every byte it relays, can ask for Basic credentials
// and can refuse. It runs in the test's own network namespace like the test server.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ConnectProxy {
  public:
    // Listens on 127.0.0.1:port (0: a free port, see port()).
    explicit ConnectProxy(int port = 0);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return port_; }
    // A CONNECT without "Proxy-Authorization: Basic <basic>" is answered 407; basic is the
    // Base64 of "user:password" as the test writes it down, "" for none.
    void requireCredentials(const std::string& basic);
    // Every CONNECT is answered with this status line (e.g. "HTTP/1.1 403 Forbidden")
    // instead of opening the tunnel; "" opens tunnels again.
    void refuseWith(const std::string& statusLine);

    // The CONNECT heads received, in order, each up to its blank line.
    std::vector<std::string> heads() const;
    // Every byte relayed through the tunnels, both ways.
    std::string relayed() const;

  private:
    void serve();
    void handle(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::thread> tunnels_;
    std::string credentials_;
    std::string refusal_;
    std::vector<std::string> heads_;
    std::string relayed_;
};

}  // namespace testing_support
