// The request frame against hostile servers: no answer may hold more memory than the response
// limit allows, hold a request past its deadline, or take the token to another host; and a
// request that gets no response says why in one WARNING line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ca_file.h"
#include "ip_reports.h"
#include "log.h"
#include "managed_files.h"
#include "remote_actions.h"
#include "server_api.h"
#include "support/harness.h"
#include "support/raw_tls_server.h"

using namespace testing_support;

namespace {

// Sent with every request here. TokenStaysWithTheConfiguredHost compares the Token header the
// server received with this exact text.
const char kToken[] = "bounds-T0ken-5e2a";
// 1048576 bytes. BodiesEndAtTheResponseLimit spells this number out in its expected message and,
// plus one, in a Content-Length header, so the three change together.
const size_t kSmallLimit = 1 << 20;
// Stops after the status line: a case adds its own headers and the blank line, or leaves the blank
// line out to keep the header block open.
const char kOk[] = "HTTP/1.1 200 OK\r\n";

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot bend the
// deadline checks.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A log file of the test's own; the frame's limits and the log path come back afterwards.
class RequestBounds : public testing::Test {
  protected:
    void SetUp() override {
        savedLog_ = logFilePath;
        logFilePath = dir_.file("agent.log");
        savedSize_ = maxResponseSize();
        savedTimes_ = requestTimeLimits();
    }
    // Runs after a failed ASSERT as well, so a small limit or short deadline set by one test does
    // not reach the next, which may count on the defaults.
    void TearDown() override {
        setMaxResponseSize(savedSize_);
        setRequestTimeLimits(savedTimes_);
        logFilePath = savedLog_;
    }

    std::vector<std::string> log() const { return logEntries(dir_.file("agent.log")); }
    // Needed before each case of a loop, because expectNoResponse compares the whole log and a
    // line left by the previous case would fail it.
    void clearLog() const { writeFile(dir_.file("agent.log"), ""); }

    // No response, and exactly the frame's one line for it.
    void expectNoResponse(const RequestResult& result, const std::string& url,
                          const std::string& cause, const std::string& label) const {
        EXPECT_FALSE(result) << label;
        // The whole list is compared, so a missing line, a second line or extra text after the
        // cause all fail.
        EXPECT_EQ(log(), std::vector<std::string>{"WARNING Request failed: " + url + ": " + cause})
            << label;
    }

    TempDir dir_;
    std::string savedLog_;
    size_t savedSize_ = 0;
    RequestTimeLimits savedTimes_;
};

// With repeat, a large body is described by one small block: 16 times 64 KiB makes the 1 MiB body
// of the "chunked at the limit" case.
RawChunk chunk(const std::string& bytes, size_t repeat = 1) {
    RawChunk c;
    c.bytes = bytes;
    c.repeat = repeat;
    return c;
}

// A server sending this never finishes by itself, so the request ends only if the client gives up.
// delayMs spaces out the repeats, which is how a trickling server is made.
RawChunk endless(const std::string& bytes, int delayMs = 0) {
    RawChunk c;
    c.bytes = bytes;
    c.endless = true;
    c.delayMs = delayMs;
    return c;
}

// The size line of a chunked body is bare hexadecimal, without a 0x prefix: 65536 becomes "10000".
std::string hexLength(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// One chunk of a chunked body holding n bytes of 'c'.
std::string bodyChunk(size_t n) { return hexLength(n) + "\r\n" + std::string(n, 'c') + "\r\n"; }

// The answer is captured by value, so it outlives the call. Both arguments are ignored: whichever
// connection or request comes, the server sends the same bytes.
RawAnswer always(std::vector<RawChunk> answer) {
    return [answer](long, const std::string&) { return answer; };
}

}  // namespace

// Pins the boundary from both sides: 1048576 bytes are taken whole and without a log line, 1048577
// are refused. Each way of delimiting a body is tried, since a length known in advance can be
// refused at once while chunked and unbounded bodies have to be counted as they arrive.
TEST_F(RequestBounds, BodiesEndAtTheResponseLimit) {
    setMaxResponseSize(kSmallLimit);
    const std::string tooLarge = "response larger than 1048576 bytes";
    const std::string chunked = std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\n";
    // The 2 GB case announces 2147483648, one more than a signed 32-bit integer holds, so a length
    // kept in an int would not be caught as too large. In the endless chunk-size line the digits
    // never reach a line end: no body byte is ever decoded, and the limit has to hold there too.
    static const struct {
        const char* name;
        std::vector<RawChunk> answer;
        size_t bodySize;  // 0: no response expected
    } cases[] = {
        {"length at the limit",
         {chunk(rawHttpAnswer(200, std::string(kSmallLimit, 'b')))},
         kSmallLimit},
        {"length one past the limit",
         {chunk(std::string(kOk) + "Content-Length: 1048577\r\n\r\n"),
          chunk(std::string(kSmallLimit + 1, 'b'))},
         0},
        {"2 GB announced and sent",
         {chunk(std::string(kOk) + "Content-Length: 2147483648\r\n\r\n"),
          endless(std::string(1 << 16, 'b'))},
         0},
        {"chunked at the limit",
         {chunk(chunked), chunk(bodyChunk(1 << 16), 16), chunk("0\r\n\r\n")},
         kSmallLimit},
        {"endless chunked body", {chunk(chunked), endless(bodyChunk(1 << 16))}, 0},
        {"endless chunk-size line", {chunk(chunked), endless(std::string(1 << 16, '1'))}, 0},
        {"endless body without length",
         {chunk(std::string(kOk) + "Connection: close\r\n\r\n"),
          endless(std::string(1 << 16, 'b'))},
         0},
    };
    for (const auto& c : cases) {
        clearLog();
        RawTlsServer server(always(c.answer));
        RequestResult result = getRequest("localhost", kToken, "/big");
        if (c.bodySize == 0) {
            expectNoResponse(result, "GET https://localhost/big", tooLarge, c.name);
            continue;
        }
        // ASSERT, not EXPECT: the next line dereferences the result, which is empty when there was
        // no response.
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->body.size(), c.bodySize) << c.name;
        EXPECT_EQ(log(), std::vector<std::string>{}) << c.name;
    }
}

// Answers the library would once decode without limit: 256 MiB of zeros, twice the default
// limit, in a few hundred kilobytes (gzip) or a few hundred bytes (brotli).
TEST_F(RequestBounds, CompressedAnswersAreRefusedUndecoded) {
    // The limit stays at its default here. The compressed bytes are far below it, so counting what
    // arrives would let both answers through; only a look at the Content-Encoding header can
    // refuse them.
    for (const char* encoding : {"br", "gzip"}) {
        clearLog();
        // 256u << 20 is 268435456 bytes, against a default limit of 134217728.
        std::string bomb = compressZeros(encoding, 256u << 20);
        RawTlsServer server(always({chunk(
            rawHttpAnswer(200, bomb, std::string("Content-Encoding: ") + encoding + "\r\n"))}));
        RequestResult result = getRequest("localhost", kToken, "/bomb");
        // The expected cause names the encoding and not the size, which shows that the refusal
        // came before any decoding.
        expectNoResponse(result, "GET https://localhost/bomb",
                         std::string("unrequested content encoding \"") + encoding + "\"",
                         encoding);
        // Exactly one request: a refused encoding is not followed by a second try. The check also
        // guards the index below.
        ASSERT_EQ(server.requestHeads().size(), 1u);
        // Nothing asks for compression.
        EXPECT_EQ(server.requestHeads()[0].find("Accept-Encoding"), std::string::npos);
    }
}

TEST_F(RequestBounds, HeaderBlockIsLimitedInSizeAndLines) {
    // A line with a two-digit number takes 13 bytes plus width minus 1, line end included. The 63
    // lines of width 1000 come to 63809 bytes and the 65 lines of width 1010 to 66485, on either
    // side of 64 KiB (65536).
    auto lines = [](int count, size_t width = 1) {
        std::string block;
        for (int i = 0; i < count; ++i) {
            block += "X-Line-" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
        }
        return block;
    };
    const std::string tooLarge = "header block too large";
    // Size and line count are tested apart: the blocks of long lines have fewer than 70 lines, and
    // the blocks of 100 and 101 lines are under 2 KiB. The 9 KiB line (9216 bytes of value) breaks
    // the library's limit for one line long before the block is full, hence its different cause.
    // The endless spaces after the last two heads keep the server sending, so the refusal has to
    // come from the head alone.
    static const struct {
        const char* name;
        std::vector<RawChunk> answer;
        std::string cause;  // "" when the answer is taken
    } cases[] = {
        // The HTTP library takes no header line over 8 KiB: the blocks are of 1 KiB lines.
        {"63 KiB header block", {chunk(rawHttpAnswer(200, "{}", lines(63, 1000)))}, ""},
        // rawHttpAnswer adds two lines of its own.
        {"100 header lines", {chunk(rawHttpAnswer(200, "{}", lines(98)))}, ""},
        {"65 KiB header block", {chunk(rawHttpAnswer(200, "{}", lines(65, 1010)))}, tooLarge},
        {"101 header lines", {chunk(rawHttpAnswer(200, "{}", lines(99)))}, tooLarge},
        {"endless header line",
         {chunk(std::string(kOk) + "X-Endless: "), endless(std::string(1 << 16, 'h'))},
         tooLarge},
        {"endless headers", {chunk(kOk), endless(lines(1000))}, tooLarge},
        {"endless status line",
         {chunk("HTTP/1.1 200 "), endless(std::string(1 << 16, 'O'))},
         tooLarge},
        {"one 9 KiB header line",
         {chunk(rawHttpAnswer(200, "{}", lines(1, 9 * 1024))), endless(std::string(1024, ' '))},
         "response head refused (malformed, or a line longer than 8192 bytes)"},
        {"no status code",
         {chunk("HTTP/1.1 OK\r\n\r\n"), endless(std::string(1024, ' '))},
         "response head refused (malformed, or a line longer than 8192 bytes)"},
    };
    for (const auto& c : cases) {
        clearLog();
        RawTlsServer server(always(c.answer));
        RequestResult result = getRequest("localhost", kToken, "/headers");
        // An empty cause marks an accepted answer, which must then arrive complete, with status
        // and body intact.
        if (!c.cause.empty()) {
            expectNoResponse(result, "GET https://localhost/headers", c.cause, c.name);
            continue;
        }
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, 200) << c.name;
        EXPECT_EQ(result->body, "{}") << c.name;
    }
}

TEST_F(RequestBounds, DeadlinesHoldHoweverTheServerTrickles) {
    // A redirect to the next hop, answered late.
    RawAnswer slowRedirects = [](long connection, const std::string&) {
        // Each connection is sent on to a new path, /hop/1, /hop/2 and so on. At 300 ms a hop no
        // single wait reaches the 1 s read limit, and the 2 s total runs out at about the seventh
        // hop, well before the limit of 20 redirects.
        RawChunk late = chunk(
            rawHttpAnswer(302, "", "Location: /hop/" + std::to_string(connection + 1) + "\r\n"));
        late.delayMs = 300;
        return std::vector<RawChunk>{late};
    };
    RawChunk silent = chunk("");
    // Far longer than any limit in the table, so it is the client and never the server that ends
    // the wait.
    silent.delayMs = 60000;
    // The limits are the total, connect and read seconds, in that order. Each case makes a single
    // one of them decisive: the stalled handshake has 5 s for total and read, so ending after 1 s
    // proves that the TLS handshake counts against the connect limit; the silent server has a 5 s
    // total, so the read limit ends it, and that cause carries no number of seconds.
    static const struct {
        const char* name;
        RawAnswer answer;
        bool stallHandshake;
        RequestTimeLimits limits;
        std::string cause;
        double seconds;  // how long the request should take
    } cases[] = {
        // One byte every 300 ms: no read waits as long as the read time-out, the total ends it.
        {"trickled status line",
         always({chunk("H"), endless("T", 300)}),
         false,
         {2, 1, 1},
         "timed out after 2s",
         2},
        {"trickled body",
         always({chunk(std::string(kOk) + "Content-Length: 100000\r\n\r\n"), endless("b", 300)}),
         false,
         {2, 1, 1},
         "timed out after 2s",
         2},
        {"handshake never completed", always({}), true, {5, 1, 5}, "connect timed out after 1s", 1},
        {"slow redirect chain", slowRedirects, false, {2, 1, 1}, "timed out after 2s", 2},
        {"silent after the request", always({silent}), false, {5, 1, 1}, "timed out", 1},
    };
    for (const auto& c : cases) {
        clearLog();
        setRequestTimeLimits(c.limits);
        RawServerOptions options;
        bool stall = c.stallHandshake;
        options.stallHandshake = [stall](long) { return stall; };
        RawTlsServer server(c.answer, options);
        // Started after the server is up, so its set-up time is not counted.
        Clock::time_point start = Clock::now();
        RequestResult result = getRequest("localhost", kToken, "/slow");
        double took = secondsSince(start);
        EXPECT_FALSE(result) << c.name;
        std::vector<std::string> entries = log();
        ASSERT_EQ(entries.size(), 1u) << c.name;
        // Only the text after the last ": " is compared, because the URL in the line cannot be
        // foretold: which hop the slow redirect chain has reached at the deadline depends on
        // timing. A cause in this table must therefore not contain ": " itself.
        EXPECT_EQ(entries[0].substr(entries[0].rfind(": ") + 2), c.cause) << c.name;
        // The lower bound shows that the request was not given up for some earlier reason; the
        // upper one leaves a second for a busy machine.
        EXPECT_GE(took, c.seconds - 0.1) << c.name;
        EXPECT_LT(took, c.seconds + 1.0) << c.name;
    }
}

TEST_F(RequestBounds, ConnectThatNeverCompletesEndsAtTheConnectLimit) {
    // A listener whose queue is full: further SYNs are dropped, so connect() waits.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets bind() succeed while connections of earlier servers on the port are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The URL below names no port, so the client goes to the https default, 443. Binding a port
    // this low normally needs root or the matching capability.
    addr.sin_port = htons(443);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog of 0 Linux still queues a connection, and nothing here calls accept(), so
    // what enters the queue stays there.
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a filler that finds the queue full would otherwise hang the test
        // in its own connect().
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The result is not looked at: a non-blocking connect normally returns -1 with
        // EINPROGRESS.
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Kept open until the measurement is over, so that the queue stays full.
        fillers.push_back(fd);
    }
    // Time for the loopback handshakes to fill the queue before the request is made.
    usleep(100000);
    // Total and read are 5 s, so an end after 1 s can only come from the connect limit.
    setRequestTimeLimits({5, 1, 5});
    Clock::time_point start = Clock::now();
    // The address and not localhost: the listener is IPv4 only, and localhost may also resolve to
    // ::1, where a connection would be refused at once instead of waiting.
    RequestResult result = getRequest("127.0.0.1", kToken, "/x");
    double took = secondsSince(start);
    expectNoResponse(result, "GET https://127.0.0.1/x", "connect timed out after 1s", "");
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.0);
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST_F(RequestBounds, PeakMemoryForABodyAtTheLimitStaysBelowThreeTimesIt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are no measure of RSS";
#endif
    // The limit in force, not kSmallLimit: with a large body the fixed costs of a request hardly
    // weigh in the ratio.
    const size_t limit = maxResponseSize();
    const std::string chunked = std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\n";
    // limit >> 16 is the number of 64 KiB blocks, 2048 for the default of 134217728. The body
    // matches the limit exactly only while the limit is a multiple of 65536.
    static const struct {
        const char* name;
        std::vector<RawChunk> answer;
    } cases[] = {
        {"with Content-Length",
         {chunk(std::string(kOk) + "Content-Length: " + std::to_string(limit) + "\r\n\r\n"),
          chunk(std::string(1 << 16, 'b'), limit >> 16)}},
        {"chunked", {chunk(chunked), chunk(bodyChunk(1 << 16), limit >> 16), chunk("0\r\n\r\n")}},
    };
    for (const auto& c : cases) {
        RawTlsServer server(always(c.answer));
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        // The request runs in a child so that each case has a high-water mark of its own, and what
        // the server allocates while sending stays in the parent. The server has to exist before
        // the fork; the pipe brings the figures back.
        pid_t child = fork();
        if (child == 0) {
            // The peak is measured from here: the kernel resets the high-water mark to the
            // current resident size.
            std::ofstream("/proc/self/clear_refs") << "5";
            // Reads one field of the status file: from "VmRSS:   12345 kB" it takes 12345, as stol
            // skips the blanks and stops at the unit. A field that is not there gives -1.
            auto kib = [](const char* field) {
                std::ifstream status("/proc/self/status");
                for (std::string line; std::getline(status, line);) {
                    if (line.rfind(field, 0) == 0)
                        return std::stol(line.substr(line.find(':') + 1));
                }
                return -1L;
            };
            long before = kib("VmRSS:");
            RequestResult result = getRequest("localhost", kToken, "/limit");
            long peak = kib("VmHWM:");
            // -1 stands for no response, which the parent can tell from an empty body.
            long figures[3] = {before, peak, result ? static_cast<long>(result->body.size()) : -1};
            ssize_t written = write(report[1], figures, sizeof figures);
            // _exit skips destructors and exit handlers: the child is a copy of the test process
            // and must not tear down the parent's server and files or go on running tests.
            _exit(written == sizeof figures ? 0 : 1);
        }
        // While the parent holds the write end, read() would wait forever for a child that died
        // without writing; once it is closed, read() returns 0 and the check of got fails instead.
        close(report[1]);
        long figures[3] = {0, 0, 0};
        // One read is enough: the three longs are far below PIPE_BUF, so the child's write arrives
        // in one piece.
        ssize_t got = read(report[0], figures, sizeof figures);
        close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof figures)) << c.name;
        // Without this a refused request would pass the memory check easily, having stored almost
        // nothing.
        EXPECT_EQ(figures[2], static_cast<long>(limit)) << c.name;
        // The figures are in KiB. A growth of 262144 KiB for a body of 134217728 bytes gives
        // 262144 * 1024 / 134217728 = 2.0.
        double ratio = static_cast<double>(figures[1] - figures[0]) * 1024 / limit;
        std::printf("peak RSS for a %zu-byte body, %s: %ld KiB over %ld KiB before (%.2fx)\n",
                    limit, c.name, figures[1] - figures[0], figures[0], ratio);
        EXPECT_LT(ratio, 3.0) << c.name;
    }
}

TEST_F(RequestBounds, TokenStaysWithTheConfiguredHost) {
    TestServer server;
    // localhost and 127.0.0.1 reach the same server under two host names.
    CannedResponse away;
    away.status = 302;
    away.headers = {{"Location", "https://127.0.0.1/away"}};
    server.respond("/start", away);
    CannedResponse back;
    back.status = 302;
    back.headers = {{"Location", "https://localhost/back"}};
    server.respond("/away", back);
    server.respond("/back", 200, "{}");
    ASSERT_TRUE(getRequest("localhost", kToken, "/start"));
    auto requests = server.requests();
    // Also guards the indexes below: one request for each of /start, /away and /back.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].headerValues("Token"), std::vector<std::string>{kToken});
    EXPECT_EQ(requests[1].path, "/away");
    EXPECT_TRUE(requests[1].headerValues("Token").empty()) << "the token went to another host";
    // Only the token is held back; the other host still gets the ordinary headers.
    EXPECT_EQ(requests[1].headerValues("Accept"), std::vector<std::string>{"application/json"});
    // The token returns with the configured host, so each hop is judged against that host, and the
    // token is not simply dropped at the first redirect.
    EXPECT_EQ(requests[2].headerValues("Token"), std::vector<std::string>{kToken});
}

TEST_F(RequestBounds, EveryFailureNamesItsCause) {
    setRequestTimeLimits({2, 1, 1});
    // The url column tells where the chain broke. A redirect that is not followed is blamed on the
    // page that sent it, /x; one that is followed and then fails is blamed on its target, as with
    // port 1. Names under .invalid are reserved and never resolve, and "/x" redirects to itself
    // until the limit of 20 is passed.
    static const struct {
        const char* name;
        const char* cert;  // "" for no server at all
        std::string host;
        std::string location;  // a redirect answered on /x, when set
        std::string cause;
        std::string url;  // where the request failed
    } cases[] = {
        {"untrusted certificate", "selfsigned", "localhost", "",
         "certificate verify failed: self-signed certificate", "https://localhost/x"},
        {"wrong host name", "other", "localhost", "",
         "certificate verify failed: hostname mismatch", "https://localhost/x"},
        {"wrong IP address", "other", "127.0.0.1", "",
         "certificate verify failed: IP address mismatch", "https://127.0.0.1/x"},
        {"refused connection", "", "localhost", "", "connection refused", "https://localhost/x"},
        {"DNS failure", "", "nonexistent.invalid", "", "could not resolve host",
         "https://nonexistent.invalid/x"},
        {"non-https redirect", "localhost", "localhost", "http://localhost/y",
         "redirect to a non-https location", "https://localhost/x"},
        {"redirect without a location", "localhost", "localhost", "-",
         "redirect without a location", "https://localhost/x"},
        {"redirect to a port that refuses", "localhost", "localhost", "https://localhost:1/y",
         "connection refused", "https://localhost:1/y"},
        {"too many redirects", "localhost", "localhost", "/x", "more than 20 redirects",
         "https://localhost/x"},
    };
    for (const auto& c : cases) {
        clearLog();
        // Destroyed at the end of each round, which frees the port: the next server needs it, and
        // the refused connection case needs nobody listening there.
        std::unique_ptr<TestServer> server;
        if (*c.cert) {
            server = std::make_unique<TestServer>(c.cert);
            CannedResponse redirect;
            redirect.status = 302;
            // "-" registers a 302 without a Location header, while an empty location registers
            // nothing: the certificate cases fail before any HTTP is exchanged.
            if (c.location != "-") redirect.headers = {{"Location", c.location}};
            if (!c.location.empty()) server->respond("/x", redirect);
        }
        expectNoResponse(getRequest(c.host, kToken, "/x"), "GET " + c.url, c.cause, c.name);
    }

    clearLog();
    RawChunk late = chunk("");
    late.delayMs = 60000;
    RawTlsServer silent(always({late}));
    // The same line is expected of a POST, with its own method name. The 1 s read limit set at the
    // top ends the wait.
    expectNoResponse(postRequest("localhost", kToken, "/p", "{}", "application/json"),
                     "POST https://localhost/p", "timed out", "silent server");
}

TEST_F(RequestBounds, RefusedTokenIsNamedAfterTheStageLine) {
    const std::string savedConfig = configFilePath;
    // The hints quote this path, so a fixed value keeps the expected lines the same on every
    // machine.
    configFilePath = "/etc/kestro-agent.conf";
    TestServer server;
    const std::string hint = "; check auth_token in /etc/kestro-agent.conf";
    // Each stage is the agent function that sends its request to the path beside it, so the hint
    // is checked through the real callers and not only in the request frame.
    static const struct {
        const char* path;
        std::function<void()> stage;
        std::string stageLine;  // with <status> for the status
    } cases[] = {
        {"/api/agent/execution-check", [] { fetchExecutionTargets("localhost", kToken, false); },
         "ERROR HTTP Error <status> while fetching execution targets"},
        {"/api/blocklist/pending-unblocks",
         [] { fetchPendingUnblocks("localhost", kToken, false); },
         "ERROR HTTP Error <status> while fetching pending unblocks"},
        {"/api/blocklist/unblock-confirm",
         [] { processUnblockRequest("localhost", kToken, 7, "not-an-ip", false); },
         "ERROR API Error: <status> while confirming unblock for IP not-an-ip"},
        {"/api/agent/list-files", [] { fetchTrackedFiles("localhost", kToken, false); },
         "ERROR HTTP error <status> while fetching tracked files from localhost"},
        {"/api/agent/get-updates",
         [] { fetchConfigUpdates("localhost", kToken, {"/etc/x.conf"}, false); },
         "ERROR HTTP error <status> while fetching updates from localhost"},
        {"/api/blocklist/report",
         [] { apiRequest("localhost", kToken, "/api/blocklist/report", {}, false); },
         "ERROR API Error <status> from localhost/api/blocklist/report"},
    };
    for (const auto& c : cases) {
        // 404 is the counter-example: it says nothing about the token, so the stage's own line
        // must be the last one.
        for (int status : {401, 403, 404}) {
            clearLog();
            server.respond(c.path, status, "{}");
            c.stage();
            std::string line = c.stageLine;
            // 8 is the length of "<status>". Every stageLine needs that mark, since replace()
            // throws when find() does not locate it.
            line.replace(line.find("<status>"), 8, std::to_string(status));
            std::vector<std::string> entries = log();
            // Lines before the stage's own are ignored; everything after it is compared, so the
            // hint must follow directly and nothing may come after it.
            auto at = std::find(entries.begin(), entries.end(), line);
            ASSERT_NE(at, entries.end()) << c.path << " " << status;
            std::vector<std::string> after(at + 1, entries.end());
            std::vector<std::string> expected;
            if (status != 404) {
                expected.push_back(status == 401
                                       ? "WARNING The server refused the token (401)" + hint
                                       : "WARNING The server refused the request (403); check the "
                                         "token in /etc/kestro-agent.conf, or the server's access "
                                         "rules");
            }
            EXPECT_EQ(after, expected) << c.path << " " << status;
        }
    }
    configFilePath = savedConfig;
}

TEST_F(RequestBounds, CaFileReplacesTheSystemStore) {
    // The selfsigned certificate alone: its server is trusted, the test CA's no longer is.
    EXPECT_EQ(caFileProblem(certPath("selfsigned.pem")), "");
    // An empty string means success, any other text is the problem. ASSERT, because the checks
    // below mean nothing with the old store still in use.
    ASSERT_EQ(useCaFile(certPath("selfsigned.pem")), "");
    {
        // The braces end each server's life before the next one starts on the same port.
        TestServer selfSigned("selfsigned");
        selfSigned.respond("/x", 200, "{}");
        EXPECT_TRUE(getRequest("localhost", kToken, "/x"));
    }
    {
        TestServer caSigned("localhost");
        caSigned.respond("/x", 200, "{}");
        EXPECT_FALSE(getRequest("localhost", kToken, "/x"));
    }
    // An empty path goes back to the system store. The choice holds for the whole process, so it
    // also has to be undone for later tests.
    ASSERT_EQ(useCaFile(""), "");
    {
        TestServer caSigned("localhost");
        caSigned.respond("/x", 200, "{}");
        EXPECT_TRUE(getRequest("localhost", kToken, "/x")) << "the system store came back";
    }

    writeFile(dir_.file("empty.pem"), "no certificate here\n");
    // Three different failures: a path that does not exist, a readable file without a certificate,
    // and a directory.
    static const struct {
        std::string path;
        std::string problem;
    } bad[] = {
        {dir_.file("missing.pem"),
         "cannot read " + dir_.file("missing.pem") + ": No such file or directory"},
        {dir_.file("empty.pem"), dir_.file("empty.pem") + " holds no certificate"},
        {dir_.path(), "Refusing ca_file " + dir_.path() + ": not a regular file"},
    };
    for (const auto& c : bad) {
        // Both functions must give the same text, so that a check of the configuration and the
        // running agent name a problem alike.
        EXPECT_EQ(caFileProblem(c.path), c.problem) << c.path;
        EXPECT_EQ(useCaFile(c.path), c.problem) << c.path;
    }
    // A file that cannot be used leaves the store as it was.
    TestServer caSigned("localhost");
    caSigned.respond("/x", 200, "{}");
    EXPECT_TRUE(getRequest("localhost", kToken, "/x"));
}

TEST(MaxResponseSizeSetting, PlainPositiveByteCountsOnly) {
    // The C conversion functions would let several of these through: strtoull accepts a sign,
    // reads "128M" as 128 and, with base 0, takes "0x100" as hexadecimal. The 23-digit value
    // exceeds the largest 64-bit number, which has 20 digits, and must be refused instead of
    // clamped or wrapped.
    static const struct {
        const char* value;
        std::optional<size_t> bytes;
    } cases[] = {
        {"", std::nullopt},
        {"134217728", 134217728},
        {"1", 1},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"128M", std::nullopt},
        {"12 34", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"0x100", std::nullopt},
        {"+7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseMaxResponseSize(c.value), c.bytes) << c.value;
    // 128u << 20 is 134217728, the number the --check-config test below expects to see printed.
    EXPECT_EQ(kDefaultMaxResponseSize, 128u << 20);
}

TEST(CheckConfig, ShowsTheResponseLimitAndCaFileProblems) {
    TempDir dir;
    static const struct {
        std::vector<std::pair<std::string, std::string>> extra;
        int exitStatus;
        std::string shown;    // a line of standard output
        std::string problem;  // the problem on standard error, after "kestro-agent.conf:5: "
    } cases[] = {
        {{}, 0, "max_response_size: 134217728", ""},
        {{{"max_response_size", "1048576"}, {"ca_file", certPath("ca.pem")}},
         0,
         "max_response_size: 1048576",
         ""},
        // The agent runs with the default: a warning.
        {{{"max_response_size", "12ab"}},
         0,
         "max_response_size: 134217728 (invalid value \"12ab\"; the agent uses the default)",
         "warning: max_response_size '12ab': not a plain number (digits only, as in 300)"},
        {{{"max_response_size", "0"}},
         0,
         "max_response_size: 134217728 (invalid value \"0\"; the agent uses the default)",
         "warning: max_response_size '0': not a size in bytes of 1 or more"},
        {{{"ca_file", dir.file("none.pem")}},
         1,
         "ca_file: " + dir.file("none.pem"),
         "ca_file '" + dir.file("none.pem") + "': cannot be read: No such file or directory"},
        {{{"ca_file", dir.file("agent.log")}},  // readable, and no certificate in it
         1,
         "ca_file: " + dir.file("agent.log"),
         "ca_file '" + dir.file("agent.log") + "': " + dir.file("agent.log") +
             " holds no certificate"},
    };
    // Written before the loop, because the last case names this file as its ca_file and has to
    // find it readable.
    writeFile(dir.file("agent.log"), "2026-01-01 00:00:00,000 - INFO - no certificate here\n");
    for (const auto& c : cases) {
        writeAgentConfig(dir, "t", c.extra);
        ProcessResult result = runAgentBinary({"--check-config"}, dir.path());
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out << result.err;
        // The added line end makes the match reach the end of the line: without it
        // "max_response_size: 134217728" would also be found in the line that goes on with
        // "(invalid value".
        EXPECT_NE(result.out.find(c.shown + "\n"), std::string::npos) << c.shown << "\n"
                                                                      << result.out;
        if (c.problem.empty()) {
            // A valid configuration must leave standard error empty, so a stray warning fails here
            // too.
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find("kestro-agent.conf:5: " + c.problem + "\n"),
                      std::string::npos)
                << c.problem << "\n"
                << result.err;
        }
    }
}
