#include "proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "file_io.h"

namespace {

using Clock = std::chrono::steady_clock;

// A proxy's answer to CONNECT is a status line and a few headers; anything longer is no proxy.
const size_t kMaxAnswer = 16 * 1024;

std::optional<HttpsProxy> currentProxy;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decoded bytes may be of any value, line breaks included, so the caller checks the decoded text.
// A plus sign stays a plus. On false, out holds what was decoded before the bad escape.
bool percentDecode(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A digit missing at the end counts as a bad one, so "%4" fails just as "%zz" does. For
        // "%41", high is 4 and low is 1, giving 4 * 16 + 1 = 65, the letter A.
        int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        // The loop's own step passes the percent sign, this one the two digits. Decoded text is
        // not read again: "%2541" becomes "%41".
        i += 2;
    }
    return true;
}

// A deadline already passed gives 0, because poll takes a negative time as waiting forever.
int millisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is ready for events or the deadline passes; the cause of a failure, or "".
std::string waitFor(int fd, short events, Clock::time_point deadline, const std::string& what) {
    // The time left is worked out anew each round, so signals cannot stretch the wait. An error or
    // hang-up on the socket also counts as ready; the caller's next call on it tells which.
    for (;;) {
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, millisLeft(deadline));
        if (ready > 0) return "";
        if (ready == 0) return what + " timed out";
        if (errno != EINTR) return what + ": " + std::strerror(errno);
    }
}

// A connected socket to one address of the proxy, or -1 with the cause.
int connectTo(const addrinfo& address, int connectMillis, const std::function<void(int)>& prepare,
              std::string& cause) {
    // Non-blocking, so that connect returns at once and waitFor can bound the attempt.
    // SOCK_CLOEXEC keeps the socket out of programs the process executes.
    int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    address.ai_protocol);
    if (fd < 0) {
        cause = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (prepare) prepare(fd);
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            cause = std::string("connect: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
        auto deadline = Clock::now() + std::chrono::milliseconds(connectMillis);
        cause = waitFor(fd, POLLOUT, deadline, "connect");
        // Being writable only says that the attempt has ended. SO_ERROR says how: 0 when
        // connected, otherwise the error, such as a refused connection.
        int error = 0;
        socklen_t length = sizeof error;
        if (cause.empty() && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (cause.empty() && error != 0) cause = std::string("connect: ") + std::strerror(error);
        if (!cause.empty()) {
            close(fd);
            return -1;
        }
    }
    // The TLS library reads and writes with its own time-outs on a blocking socket.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The proxy's answer head, up to its blank line and not a byte further: what follows belongs
// to the TLS session. Reading a byte at a time costs nothing beside one handshake.
std::string readAnswerHead(int fd, Clock::time_point deadline, std::string& cause) {
    std::string head;
    while (head.size() < kMaxAnswer) {
        // An empty result also clears what an earlier, failed address may have left in cause.
        cause = waitFor(fd, POLLIN, deadline, "reading the proxy's answer");
        if (!cause.empty()) return "";
        char c = 0;
        ssize_t got = recv(fd, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            cause = std::string("reading the proxy's answer: ") + std::strerror(errno);
            return "";
        }
        if (got == 0) {
            cause = "the proxy closed the connection before it answered";
            return "";
        }
        head.push_back(c);
        // Tested after each byte, so the head ends exactly at the blank line. Bare line feeds are
        // accepted as well.
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
        if (head.size() >= 2 && head.compare(head.size() - 2, 2, "\n\n") == 0) return head;
    }
    cause = "the proxy's answer is longer than " + std::to_string(kMaxAnswer) + " bytes";
    return "";
}

// Each unprintable byte becomes one question mark, so positions in the line stay as they were and
// the text can go into a one-line message.
std::string printableLine(const std::string& line) {
    std::string out;
    for (unsigned char c : line) {
        if (c == '\r' || c == '\n') break;
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace

// Works on a local copy and assigns proxy only at the end, so a refused URL leaves the caller's
// value as it was.
std::string parseHttpsProxy(const std::string& url, HttpsProxy& proxy) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return "not an http:// URL (http://[user:password@]host:port)";
    }
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // This runs before the credentials are split off, so it covers them too: a slash in a password
    // must be written %2F.
    if (rest.find_first_of("/?# \t") != std::string::npos) {
        return "a proxy URL holds no path, query or blank (http://[user:password@]host:port)";
    }
    HttpsProxy parsed;
    // The last @ divides, so "u:p@ss@h:1" gives the credentials "u:p@ss" and the rest "h:1".
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // The first colon divides, before decoding: "u:a:b" is user u with password a:b, and an
        // escaped %3A cannot move the border.
        size_t colon = credentials.find(':');
        if (colon == std::string::npos) return "the user is given without a password";
        if (!percentDecode(credentials.substr(0, colon), parsed.user) ||
            !percentDecode(credentials.substr(colon + 1), parsed.password)) {
            return "the user or password holds a bad %-escape";
        }
        if (parsed.user.empty()) return "the user is empty";
        // Only the decoded text shows these characters. Basic credentials are joined as
        // user:password, so a colon in the user would shift the border, while one in the password
        // does no harm.
        if (parsed.user.find_first_of(":\r\n") != std::string::npos ||
            parsed.password.find_first_of("\r\n") != std::string::npos) {
            return "the user or password holds a colon or line break where none may be";
        }
    }
    size_t colon = rest.rfind(':');
    // In "[::1]" the last colon is at 2 and the bracket closes at 4, so that colon belongs to the
    // address and no port was given. In "[::1]:3128" the bracket at 4 comes before the colon at 5.
    if (colon == std::string::npos || (rest[0] == '[' && rest.find(']') > colon)) {
        return "no port (http://[user:password@]host:port)";
    }
    std::string host = rest.substr(0, colon);
    std::string port = rest.substr(colon + 1);
    // The host is stored without brackets, as getaddrinfo takes it; proxyName puts them back. An
    // IPv6 address without brackets is refused below, since its port could not be told apart.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        unsigned char buf[sizeof(in6_addr)];
        if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return "not an IPv6 address in brackets";
    } else if (host.find_first_of("[]:") != std::string::npos) {
        return "a bad host name";
    }
    if (host.empty()) return "no host";
    for (unsigned char c : host) {
        if (c <= 0x20 || c >= 0x7f) return "a bad host name";
    }
    // The order matters: std::stoi runs only on one to five digits, so it can neither throw nor
    // overflow.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
        return "the port is no number from 1 to 65535";
    }
    parsed.host = host;
    parsed.port = std::stoi(port);
    proxy = parsed;
    return "";
}

std::string httpsProxyProblem(const std::string& url) {
    HttpsProxy proxy;
    return parseHttpsProxy(url, proxy);
}

std::string describeHttpsProxy(const std::string& url) {
    if (url.empty()) return "(not set: direct)";
    HttpsProxy proxy;
    // The URL is not repeated here, since even an invalid one may hold a password.
    if (!parseHttpsProxy(url, proxy).empty()) return "(invalid; see the problem below)";
    return "http://" + proxyName(proxy) + (proxy.user.empty() ? "" : " (with user and password)");
}

void setHttpsProxy(const std::optional<HttpsProxy>& proxy) { currentProxy = proxy; }

// This refers to the stored setting itself, so a later setHttpsProxy shows through it.
const std::optional<HttpsProxy>& httpsProxy() { return currentProxy; }

std::string proxyName(const HttpsProxy& proxy) {
    bool v6 = proxy.host.find(':') != std::string::npos;
    return (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

int openTunnel(const HttpsProxy& proxy, const std::string& host, int port, int connectMillis,
               int readMillis, const std::function<void(int)>& prepare, std::string& cause) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    std::string service = std::to_string(proxy.port);
    int status = getaddrinfo(proxy.host.c_str(), service.c_str(), &hints, &addresses);
    if (status != 0) {
        cause = std::string("cannot resolve the proxy: ") +
                (status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status));
        return -1;
    }
    int fd = -1;
    for (addrinfo* address = addresses; address && fd < 0; address = address->ai_next) {
        fd = connectTo(*address, connectMillis, prepare, cause);
    }
    freeaddrinfo(addresses);
    if (fd < 0) return -1;

    bool v6 = host.find(':') != std::string::npos;
    std::string authority = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.user.empty()) {
        request += "Proxy-Authorization: Basic " + encodeBase64(proxy.user + ":" + proxy.password) +
                   "\r\n";
    }
    request += "\r\n";
    auto deadline = Clock::now() + std::chrono::milliseconds(readMillis);
    for (size_t sent = 0; sent < request.size();) {
        ssize_t wrote = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            cause = std::string("sending CONNECT: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
        sent += static_cast<size_t>(wrote);
    }
    std::string head = readAnswerHead(fd, deadline, cause);
    if (head.empty()) {
        close(fd);
        return -1;
    }
    // "HTTP/1.x 200 ..." opens the tunnel; any other answer is the proxy's refusal.
    std::string line = printableLine(head);
    bool statusLine = line.size() >= 12 && line.compare(0, 7, "HTTP/1.") == 0 && line[8] == ' ';
    bool opened =
        statusLine && line.compare(9, 3, "200") == 0 && (line.size() == 12 || line[12] == ' ');
    if (!opened) {
        cause = statusLine ? "answered " + line.substr(9) : "answered no HTTP status line";
        close(fd);
        return -1;
    }
    return fd;
}
