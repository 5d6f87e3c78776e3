// The https_proxy setting: every request of the agent goes through an HTTP proxy as a CONNECT
// tunnel, so the TLS session, the certificate check and the Token stay end to end with the
// management server. The proxy sees the host and port the tunnel goes to, and nothing else.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Where the tunnels go through: host, port and the optional Basic credentials.
struct HttpsProxy {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
};

// Reads "http://[user:password@]host:port" (user and password percent-decoded, host a name or
// an IPv4 or bracketed IPv6 address). The problem text (never holding the credentials), or ""
// with proxy filled in.
std::string parseHttpsProxy(const std::string& url, HttpsProxy& proxy);

// The proxy of every request from now on; none sends requests directly. Process-wide state,
// set from the configuration only (the environment's HTTPS_PROXY is never read).
void setHttpsProxy(const std::optional<HttpsProxy>& proxy);
const std::optional<HttpsProxy>& httpsProxy();

// The check of the https_proxy key: parseHttpsProxy's problem, or "".
std::string httpsProxyProblem(const std::string& url);

// The setting as --check-config shows it: "http://host:port", credentials replaced by a note.
std::string describeHttpsProxy(const std::string& url);

// "host:port" as failure lines name the proxy.
std::string proxyName(const HttpsProxy& proxy);

// Opens a tunnel to host:port through proxy: connects to the proxy within connectMillis,
// calls prepare on the socket before connecting (so a watchdog may shut it down), sends the
// CONNECT and reads the proxy's answer within readMillis. The connected socket, or -1 with
// the cause ("connection refused", "answered 407 Proxy Authentication Required", ...).
int openTunnel(const HttpsProxy& proxy, const std::string& host, int port, int connectMillis,
               int readMillis, const std::function<void(int)>& prepare, std::string& cause);
