// kestro-mgmt-server: a local management server for trying kestro-agent out and for developing
// it. It answers the seven endpoints the agent calls from a scenario directory (see
// scenario.h) and records what the agent reports. It is deliberately small: one token for
// every agent, no accounts, no persistence beyond the directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "answer_segments.h"
#include "certificate.h"
#include "scenario.h"

namespace {

// Runs an HTTPS server on port 443 that answers a fixed set of agent paths from a scenario
// directory and logs what arrives. main parses the command line, has the scenario check the
// directory, settles on a certificate pair, and only then builds the TLS server and installs its
// logs, handlers and routes. Each route goes through one token check before its handler reaches
// the shared scenario, whose reply sendJson turns into the HTTP response. The stop signals are
// blocked before any thread starts, so that one dedicated thread receives them and ends the
// listening loop. Remarks on standard output go through say and its mutex.
const char kHelp[] = R"(Usage: kestro-mgmt-server [options] DIR

A local management server for kestro-agent, serving a scenario from the directory DIR.
This is a development and trial tool, NOT a production management server: it has one
shared token, no accounts, no rate limits and no audit beyond received.log. Run it on
127.0.0.1 or on a private test network only.

It listens on port 443 (the only port the agent uses) and answers:
  GET  /api/agent/execution-check     DIR/executions.json, once (see below)
  GET  /api/blocklist/pending-unblocks DIR/pending-unblocks.json
  POST /api/blocklist/unblock-confirm  recorded; removes the confirmed id from the pending list
  GET  /api/agent/list-files           {"tracked_files": {path: SHA-1}} computed from DIR/files/,
                                       with a strong ETag; 304 Not Modified with no body
                                       when If-None-Match names the list as it is
  POST /api/agent/get-updates          {"configs": [...]} for the requested paths
  POST /api/blocklist/report           recorded (block reports)
  POST /api/blocklist/unblock          recorded (unblock reports)
Every request must carry the header "Token: <token>"; anything else is answered with 401.

Options:
  --token TOKEN       the token agents send (their auth_token); visible in ps to local users
  --token-file FILE   read the token from the first line of FILE instead
  --listen ADDR       address to listen on, port 443 (default 127.0.0.1)
  --name NAME         a host name (or address) agents use as api_url; goes into the
                      generated certificate. May be given more than once (default localhost)
  --request-log FILE  append one line "<seconds since the epoch> <address> <method> <path>"
                      for every request as it arrives (before the token check), for
                      measuring the load a fleet puts on a server
  --handshake-log FILE
                      append one line "<seconds since the epoch> <address> full|resumed" for
                      every TLS handshake completed (one per connection): whether the agent
                      resumed a session, for measuring what reuse_connections saves
  --client-ca FILE    require of every connection a client certificate signed by one of the
                      authorities in FILE (PEM), as agents with client_cert present it; a
                      connection without one is refused in the handshake, and each request
                      line shows the subject of the certificate it came with
  --cert FILE --key FILE
                      serve this certificate and key (PEM) instead of the generated pair
  -h, --help          this text

The scenario directory (each file is optional; all are read afresh on every request, so
the directory may be edited while the server runs):
  executions.json        the answer to execution-check, served as it is, e.g.
                           {"executions": [{"command": "systemctl restart lfd"}]}
                         Scheduled commands are handed out once: after answering, the
                         server renames the file to executions.served.json and answers
                         {"executions": []} until a new executions.json appears.
  pending-unblocks.json  the answer to pending-unblocks, served as it is, e.g.
                           {"pending_unblocks": [{"id": 17, "ip": "192.0.2.10",
                                                  "action": "unblock"}]}
                         An entry stays pending until an agent confirms its id; the
                         confirmation removes it from the file (rewritten with an indent).
  files/                 the managed files, mirroring their paths on the host:
                         DIR/files/etc/app.conf is the server's copy of /etc/app.conf.
                         Files must be UTF-8 text (they travel in a JSON string); others
                         are left out with a warning. Unchanged files need no action: once
                         an agent's copy has the same SHA-1, it asks for nothing.
  post-update.json       post-update commands by target path, e.g.
                           {"/etc/app.conf": "systemctl reload app"}
                         Files without an entry get "post_update_command": null.
  received.log           appended: one line per report or confirmation received, with
                         the time, the agent's address, the path and the body (control
                         characters escaped). Requests with a wrong token are not recorded.
  signed/                a signed scenario, for agents with instruction_key: the four
                         answers they act on are signed/execution-check.json,
                         signed/pending-unblocks.json, signed/list-files.json and
                         signed/get-updates.json, each served unchanged (and as often as
                         asked) with the headers kestro-sign wrote to its .json.sig; the
                         update answer is the whole document, whatever paths were asked.
                         A missing document gets the unsigned answer, which agents refuse.
                         The server never holds the private key.
  server.pem, server.key the self-signed pair, made on the first start when --cert/--key
                         are not given, valid for every --name and for ADDR when it is an
                         address. Agents trust it with SSL_CERT_FILE=DIR/server.pem. Delete
                         both to make a new pair (e.g. for another --name).

Every request is shown on standard output with its status, together with the server's
remarks (file served, unblock confirmed, unknown path requested). The server stops on
SIGINT or SIGTERM.

Exit status: 0 after a stop by signal, 1 when it cannot start (directory, certificate,
port), 2 for a wrong command line.

Example, in a private network namespace (unshare -n; ip link set lo up):
  kestro-mgmt-server --token-file /root/demo.token /srv/scenario &
  SSL_CERT_FILE=/srv/scenario/server.pem kestro-agent   # api_url=localhost in its config
)";

// Held by say for a whole line and its flush, since request threads, the signal thread and main
// can all print.
std::mutex consoleMutex;

// Flushes after each line, so output sent to a pipe or a file shows up as it happens and does not
// wait for a full buffer. main also hands this function to the scenario's constructor.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// The parsed command line. Once parseOptions returns without help set, token is not empty, names
// holds at least one entry, and cert and key are both set or both empty; prepareCertificate fills
// in an empty pair.
struct Options {
    std::string dir;
    std::string token;
    // Which option supplied the token; the start-up message shows this and not the token. A
    // non-empty value also marks that a token option was seen, so --token with an empty value
    // still counts as given.
    std::string tokenSource;
    std::string listen = "127.0.0.1";
    std::vector<std::string> names;
    std::string cert;
    std::string key;
    std::string requestLog;
    std::string handshakeLog;
    std::string clientCa;
    bool help = false;
};

// Thrown while the command line is read and caught in main, which prints the message and exits
// with status 2. It does not derive from std::exception, so a catch for that type would miss it.
struct UsageError {
    std::string message;
};

// Returns the first line without trailing blanks or a carriage return, so a file with CRLF line
// ends gives the same token. An empty file yields an empty string and leading blanks are kept;
// parseOptions refuses both.
std::string readTokenFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError{"cannot read the token file " + path};
    std::string token;
    std::getline(in, token);
    while (!token.empty() &&
           (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
        token.pop_back();
    }
    return token;
}

// Reads all words first and checks their combination afterwards, so --help wins over a missing
// directory or token, while an unknown option fails at once wherever --help stands. A repeated
// single-value option replaces the earlier one, except for the token, which may be given only
// once.
Options parseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        std::string value;
        bool attached = false;
        // Splits --option=value at the first equals sign: --token=a=b gives the word --token and
        // the value a=b. The value has to be cut out before word is shortened. Plain words stay
        // whole, so a directory name may hold an equals sign.
        if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos) {
            value = word.substr(word.find('=') + 1);
            word = word.substr(0, word.find('='));
            attached = true;
        }
        // Fetches the option's value: the attached one, even when empty, otherwise the next word.
        // Advancing i through the reference capture keeps the loop from reading that word again.
        // The next word is taken whatever it looks like, so --token --name makes --name the token.
        auto take = [&]() -> std::string {
            if (attached) return value;
            if (i + 1 >= argc) throw UsageError{word + " needs a value"};
            return argv[++i];
        };
        if (word == "-h" || word == "--help") {
            options.help = true;
        } else if (word == "--token") {
            if (!options.tokenSource.empty()) throw UsageError{"give the token only once"};
            options.token = take();
            options.tokenSource = "--token";
        } else if (word == "--token-file") {
            if (!options.tokenSource.empty()) throw UsageError{"give the token only once"};
            std::string file = take();
            // The file is read during parsing, so an unreadable one is reported as a command line
            // error with status 2.
            options.token = readTokenFile(file);
            options.tokenSource = "--token-file " + file;
        } else if (word == "--listen") {
            options.listen = take();
        } else if (word == "--name") {
            options.names.push_back(take());
        } else if (word == "--cert") {
            options.cert = take();
        } else if (word == "--key") {
            options.key = take();
        } else if (word == "--request-log") {
            options.requestLog = take();
            // An empty path is refused because main takes an empty string to mean that no request
            // log was asked for; --client-ca and --handshake-log follow the same rule.
            if (options.requestLog.empty()) throw UsageError{"--request-log needs a file"};
        } else if (word == "--client-ca") {
            options.clientCa = take();
            if (options.clientCa.empty()) throw UsageError{"--client-ca needs a file"};
        } else if (word == "--handshake-log") {
            options.handshakeLog = take();
            if (options.handshakeLog.empty()) throw UsageError{"--handshake-log needs a file"};
        } else if (!word.empty() && word[0] == '-') {
            // A lone dash ends up here too, while an empty word counts as a positional argument.
            throw UsageError{"unknown option " + word};
        } else {
            positional.push_back(word);
        }
    }
    if (options.help) return options;
    if (positional.size() != 1) throw UsageError{"give exactly one scenario directory"};
    options.dir = positional.front();
    while (options.dir.size() > 1 && options.dir.back() == '/') options.dir.pop_back();
    // tokenSource tells a missing option from one given with an empty value, which the next check
    // reports separately.
    if (options.tokenSource.empty()) throw UsageError{"--token or --token-file is required"};
    if (options.token.empty()) throw UsageError{"the token is empty"};
    // The unsigned type matters: as negative signed values, bytes from 0x80 up would compare below
    // 0x21 and a UTF-8 token would be refused. 0x21 is the first character after the space, so
    // spaces, tabs and line ends all fail.
    for (unsigned char c : options.token) {
        if (c < 0x21 || c == 0x7f) {
            throw UsageError{"the token holds a blank or control character; agents cannot send it"};
        }
    }
    // The two sides differ exactly when one option was given without the other; both or neither
    // pass.
    if (options.cert.empty() != options.key.empty()) {
        throw UsageError{"--cert and --key go together"};
    }
    if (options.listen.empty()) throw UsageError{"--listen needs an address"};
    for (const auto& name : options.names) {
        if (name.empty()) throw UsageError{"--name needs a host name"};
    }
    if (options.names.empty()) options.names.push_back("localhost");
    if (mgmt::isIpLiteral(options.listen) && options.listen != "0.0.0.0" &&
        options.listen != "::") {
        // Keeps an address that was also given with --name from being listed twice.
        bool listed = false;
        for (const auto& name : options.names) listed = listed || name == options.listen;
        if (!listed) options.names.push_back(options.listen);
    }
    return options;
}

// CRYPTO_memcmp goes over the whole length whatever it finds, so its timing does not tell where
// the first difference lies. The sizes must be equal first, because it reads that many bytes from
// both buffers. An empty header value cannot match, since parseOptions refuses an empty token.
bool tokenMatches(const std::string& sent, const std::string& token) {
    return sent.size() == token.size() &&
           CRYPTO_memcmp(sent.data(), token.data(), token.size()) == 0;
}

// Finds or makes the certificate and key; returns false (after saying why) when it cannot.
bool prepareCertificate(Options& options) {
    // With the operator's own pair, a certificate that does not fit the names only brings a
    // warning and the start goes on; the same finding for the pair in the scenario directory stops
    // it.
    if (!options.cert.empty()) {
        std::string problem = mgmt::certificateProblem(options.cert, options.names);
        if (!problem.empty()) say("warning: " + problem + "; agents may refuse it");
        say("certificate: " + options.cert);
        return true;
    }
    // main builds the server from these two fields, so they are set whether the files are made now
    // or were there before.
    options.cert = options.dir + "/server.pem";
    options.key = options.dir + "/server.key";
    // Opening serves as the test for presence; nothing is read through these streams.
    std::ifstream certFile(options.cert), keyFile(options.key);
    std::string names;
    for (const auto& name : options.names) names += (names.empty() ? "" : ", ") + name;
    if (!certFile && !keyFile) {
        std::string error = mgmt::makeSelfSignedPair(options.cert, options.key, options.names);
        if (!error.empty()) {
            std::fprintf(stderr, "kestro-mgmt-server: %s\n", error.c_str());
            return false;
        }
        say("certificate: made a self-signed pair for " + names + ": " + options.cert);
    } else if (!certFile || !keyFile) {
        // Half a pair is neither completed nor overwritten, since a new certificate would not
        // belong to the key that was kept. The operator decides what to delete.
        std::fprintf(
            stderr,
            "kestro-mgmt-server: only one of %s and %s exists; delete it to make a new pair\n",
            options.cert.c_str(), options.key.c_str());
        return false;
    } else {
        // A pair from an earlier start is held against the present names, so a newly added --name
        // that it lacks stops the server here with advice, before any agent meets the mismatch.
        std::string problem = mgmt::certificateProblem(options.cert, options.names);
        if (!problem.empty()) {
            std::fprintf(stderr,
                         "kestro-mgmt-server: %s; delete %s and %s to make a new pair, or give "
                         "--cert and --key\n",
                         problem.c_str(), options.cert.c_str(), options.key.c_str());
            return false;
        }
        say("certificate: " + options.cert + " (self-signed, for " + names + ")");
    }
    // Reached only for the pair in the scenario directory, made or found; the operator's own
    // certificate has returned above.
    say("agents trust it with SSL_CERT_FILE=" + options.cert);
    return true;
}

// One line per request, written with one append so that lines of parallel requests never mix;
// the time is taken on arrival, so the record shows the load as the server met it.
void recordArrival(int fd, const httplib::Request& req) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[32];
    // Nanoseconds divided by 1000 give microseconds, padded to six digits: 5 s and 42000 ns print
    // as 5.000042, where an unpadded 42 would read as a much larger fraction.
    std::snprintf(stamp, sizeof stamp, "%lld.%06ld", static_cast<long long>(now.tv_sec),
                  now.tv_nsec / 1000);
    // The path comes from the client and may hold a decoded line end, which would break the rule
    // of one line per request; hence oneLine around it.
    std::string line = std::string(stamp) + " " + req.remote_addr + " " + req.method + " " +
                       mgmt::oneLine(req.path) + "\n";
    // A short write counts as a failure as well as -1. Either way the request goes on to be
    // answered, as nothing is returned to the caller.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        say(std::string("error: cannot append to the request log: ") + std::strerror(errno));
    }
}

// The handshake log's descriptor, for the TLS callback (which has no other way to reach it).
int handshakeLogFd = -1;

// Some TLS 1.3 servers report the end of a handshake again after each session ticket: one line
// per connection, marked on the connection.
int loggedIndex() {
    // The slot is reserved on first use. C++ initialises a static local exactly once even when
    // several handshakes arrive together, so all connections use the same slot number.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL calls this at many points of a connection's life, so it returns at once unless a
// handshake has just ended and the log is open. The mark is tested and set before the line is
// written, so a repeated report adds nothing.
void recordHandshake(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE) || handshakeLogFd < 0) return;
    // The callback receives a const pointer, but storing the mark needs a mutable one.
    SSL* connection = const_cast<SSL*>(ssl);
    if (SSL_get_ex_data(connection, loggedIndex())) return;
    // Any non-null pointer would serve as the mark; the connection's own address needs no
    // allocation and no cleanup.
    SSL_set_ex_data(connection, loggedIndex(), connection);
    // Large and aligned enough for either address family; ss_family then tells which structure to
    // read it as.
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    // Sized for the longest IPv6 text with its ending zero. The question mark stays when the
    // peer's address cannot be had, so the line keeps its three fields.
    char address[INET6_ADDRSTRLEN] = "?";
    if (getpeername(SSL_get_fd(connection), reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
        const void* raw =
            peer.ss_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                : &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr;
        inet_ntop(peer.ss_family, raw, address, sizeof address);
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The longest line fits: 27 characters for the time, 45 for the address, 7 for the word and 3
    // for the blanks and the line end make 82. snprintf therefore cuts nothing, and length is the
    // number of bytes to write.
    char line[128];
    int length = std::snprintf(line, sizeof line, "%lld.%06ld %s %s\n",
                               static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, address,
                               SSL_session_reused(connection) ? "resumed" : "full");
    if (::write(handshakeLogFd, line, static_cast<size_t>(length)) != length) {
        say(std::string("error: cannot append to the handshake log: ") + std::strerror(errno));
    }
}

// Opens a record file (--request-log, --handshake-log) for appending; -1 after saying why not.
int openRecord(const std::string& path, const std::string& what) {
    // O_APPEND makes the kernel place each write at the current end of the file, so threads
    // sharing the descriptor do not overwrite each other, and records of earlier runs are kept.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "kestro-mgmt-server: cannot open the %s %s: %s\n", what.c_str(),
                     path.c_str(), std::strerror(errno));
        return -1;
    }
    say(what + ": " + path);
    return fd;
}

// The subject of the certificate the request's connection presented.
std::string clientSubject(const httplib::Request& req) {
    // The get1 call returns a reference of our own, which has to be freed; the subject is copied
    // into the buffer before that happens. A subject too long for the buffer is cut.
    X509* certificate = req.ssl ? SSL_get1_peer_certificate(req.ssl) : nullptr;
    if (!certificate) return "(none)";
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    X509_free(certificate);
    return subject;
}

// Serves scenario replies and the token refusal alike, so the routes answer in one form. An empty
// etag means that no ETag header is sent, rather than an empty one.
void sendJson(httplib::Response& res, const mgmt::Reply& reply) {
    res.status = reply.status;
    if (!reply.etag.empty()) res.set_header("ETag", reply.etag);
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // A 304 carries no body, and so no Content-Type of one.
    if (reply.status != 304) res.set_content(reply.body, "application/json");
}

}  // namespace

// The scenario, the token and the server live in this stack frame while the route handlers and the
// signal thread hold references into it, so main has to stay in listen_after_bind for as long as
// requests are served.
int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kestro-mgmt-server: %s\nTry 'kestro-mgmt-server --help'.\n",
                     e.message.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }

    // Stopped by a thread that waits for the signals, so that the server's own threads never
    // run a signal handler and the stop happens outside of one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this must come before the
    // server starts its own. A thread with SIGTERM unblocked could receive it and let the default
    // action end the process on the spot.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed would otherwise kill the whole process; with the
    // signal ignored, that write fails with EPIPE and only its connection is affected.
    signal(SIGPIPE, SIG_IGN);

    say("kestro-mgmt-server: a development and trial tool, not a production management server");
    mgmt::Scenario scenario(options.dir, say);
    // Runs before prepareCertificate, which may write into the directory. All fatal findings are
    // printed before the exit, so they can be put right in one go; warnings do not stop the start.
    auto findings = scenario.check();
    for (const auto& warning : findings.warnings) say("warning: " + warning);
    if (!findings.fatal.empty()) {
        for (const auto& problem : findings.fatal) {
            std::fprintf(stderr, "kestro-mgmt-server: %s\n", problem.c_str());
        }
        return 1;
    }
    say("scenario directory: " + options.dir);
    if (!prepareCertificate(options)) return 1;

    // The constructor loads the pair but shows a failure only through is_valid, which has to be
    // asked before ssl_context is used further down.
    httplib::SSLServer server(options.cert.c_str(), options.key.c_str());
    // Nagle would hold each answer's body until the agent's delayed ACK, some 40 ms a request
    // on a kept connection.
    server.set_tcp_nodelay(true);
    if (!server.is_valid()) {
        std::fprintf(stderr, "kestro-mgmt-server: cannot use the certificate %s with the key %s\n",
                     options.cert.c_str(), options.key.c_str());
        return 1;
    }
    say("token: set (from " + options.tokenSource + ")");
    if (!options.clientCa.empty()) {
        SSL_CTX* context = server.ssl_context();
        // The file is used twice: this list of names is sent to clients to tell them which
        // authorities are accepted, while the locations loaded next are what a presented
        // certificate is verified against.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.clientCa.c_str());
        if (!names ||
            SSL_CTX_load_verify_locations(context, options.clientCa.c_str(), nullptr) != 1) {
            std::fprintf(stderr, "kestro-mgmt-server: cannot read the client authorities %s\n",
                         options.clientCa.c_str());
            return 1;
        }
        // The context takes ownership of names, so it must not be freed here.
        SSL_CTX_set_client_CA_list(context, names);
        // SSL_VERIFY_PEER alone would ask for a certificate but let a client without one connect;
        // the second flag makes its absence fail the handshake.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        say("client certificates: required, signed by " + options.clientCa);
    }

    if (!options.requestLog.empty()) {
        // Captured by value in the handler and kept open until the process ends, because requests
        // can arrive right up to the stop.
        int fd = openRecord(options.requestLog, "request log");
        if (fd < 0) return 1;
        server.set_pre_routing_handler([fd](const httplib::Request& req, httplib::Response&) {
            recordArrival(fd, req);
            // Unhandled lets the library go on to the matching route; Handled would end the
            // request here.
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    if (!options.handshakeLog.empty()) {
        // Set before the callback is installed and before the server listens; from then on the
        // handshakes only read it, so it needs no lock.
        handshakeLogFd = openRecord(options.handshakeLog, "handshake log");
        if (handshakeLogFd < 0) return 1;
        SSL_CTX_set_info_callback(server.ssl_context(), recordHandshake);
    }
    // An agent with reuse_connections sends a cycle's requests over one connection; the
    // library's default of 5 requests a connection would cut a cycle with unblocks in two.
    server.set_keep_alive_max_count(100);
    const bool showClient = !options.clientCa.empty();
    // The console line has to be passed through sendAnswersWhole, which occupies the server's
    // logger slot. A later set_logger call would replace the step that takes the cork off.
    mgmt::sendAnswersWhole(server, [showClient](const httplib::Request& req,
                                                const httplib::Response& res) {
        say(mgmt::timestamp() + " " + req.remote_addr + " " + req.method + " " + req.path + " " +
            std::to_string(res.status) + (showClient ? " client " + clientSubject(req) : ""));
    });
    server.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                // An exception_ptr can be looked into only by throwing it again. Something not
                // derived from std::exception falls into the empty catch and leaves the text at
                // "unknown error".
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            say("error: " + req.path + ": " + what);
            res.status = 500;
            res.set_content(nlohmann::json{{"error", what}}.dump(), "application/json");
        });
    // 16 MiB, or 16777216 bytes; the library itself answers a larger body with 413 and does not
    // call the route's handler.
    server.set_payload_max_length(16 * 1024 * 1024);

    // The token is checked in the handlers, after the request body has been read: answering
    // a POST before reading its body would make the agent write into a closed connection.
    const std::string token = options.token;
    // Wraps a function from request to reply into the form the library expects, with the token
    // check in front. On a mismatch handle is not called, so such a request never reaches the
    // scenario. handle is copied into each route, while token is held by reference and has to
    // outlive the server's run.
    auto guarded = [&token](auto handle) {
        return [&token, handle](const httplib::Request& req, httplib::Response& res) {
            if (!tokenMatches(req.get_header_value("Token"), token)) {
                sendJson(res, {401, R"({"error":"missing or wrong Token header"})"});
                return;
            }
            sendJson(res, handle(req));
        };
    };
    // The routes share one scenario by reference, and the library may call them from several
    // worker threads at the same time.
    server.Get("/api/agent/execution-check",
               guarded([&](const httplib::Request&) { return scenario.executionCheck(); }));
    server.Get("/api/blocklist/pending-unblocks",
               guarded([&](const httplib::Request&) { return scenario.pendingUnblocks(); }));
    server.Get("/api/agent/list-files", guarded([&](const httplib::Request& req) {
                   // Without an If-None-Match header the library returns an empty string, so
                   // listFiles is called in the same way for a first request.
                   return scenario.listFiles(req.get_header_value("If-None-Match"));
               }));
    server.Post("/api/agent/get-updates", guarded([&](const httplib::Request& req) {
                    return scenario.getUpdates(req.body);
                }));
    server.Post("/api/blocklist/unblock-confirm", guarded([&](const httplib::Request& req) {
                    return scenario.confirmUnblock(req.remote_addr, req.body);
                }));
    // Both paths share one handler. The lambda must not use the loop variable, which is gone when
    // requests arrive; req.path tells the scenario which path was called.
    for (const char* path : {"/api/blocklist/report", "/api/blocklist/unblock"}) {
        server.Post(path, guarded([&](const httplib::Request& req) {
                        return scenario.report(req.remote_addr, req.path, req.body);
                    }));
    }

    // Cleared so that a value left by an earlier call is not shown as the cause. If the bind fails
    // without setting errno, cause is 0 and the message leaves the reason out.
    errno = 0;
    // Binding apart from listening lets a busy or forbidden port be reported with its cause, and
    // the listening line is printed only once the port is held.
    if (!server.bind_to_port(options.listen, 443)) {
        // Saved before anything else runs, as fprintf may change errno.
        int cause = errno;
        std::fprintf(stderr,
                     "kestro-mgmt-server: cannot listen on %s port 443%s%s (the port needs root, "
                     "and no other server may hold it)\n",
                     options.listen.c_str(), cause ? ": " : "", cause ? std::strerror(cause) : "");
        return 1;
    }
    if (options.listen != "127.0.0.1" && options.listen != "::1" && options.listen != "localhost") {
        say("warning: listening beyond the loopback address; anyone who can reach " +
            options.listen + " and knows the token can queue commands for agents");
    }

    // sigwait needs the signals blocked, as they are since the start of main. server.stop makes
    // listen_after_bind return, which ends the program. The thread is detached because listening
    // may fail without a signal ever coming, and a join would then wait forever.
    std::thread([&server, stopSignals]() {
        int received = 0;
        sigwait(&stopSignals, &received);
        say("stopping on signal " + std::to_string(received));
        server.stop();
    }).detach();

    say("listening on https://" + options.listen + ":443");
    // Blocks until the server is stopped or can no longer listen; the result becomes the exit
    // status.
    bool clean = server.listen_after_bind();
    return clean ? 0 : 1;
}
