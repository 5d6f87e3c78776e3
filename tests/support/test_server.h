// The in-process management server every test uses: TLS with a named test certificate (or plain
// HTTP), canned or computed answers per path, and a record of every request. A plan of
// certificates by connection number can hand each TLS connection a different certificate: the
// agent opens one fresh connection per request in a fixed order, so a plan puts a bad
// certificate on exactly the connection of one endpoint, and the server records which path each
// connection then asked for, so a test can prove the plan lined up with the endpoints.
#pragma once

#include <openssl/ossl_typ.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace testing_support {

// Path of a generated test certificate file, e.g. certPath("localhost.pem"), certPath("ca.pem").
std::string certPath(const std::string& file);

// One request as the server saw it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    // Every value of the header (name compared case-insensitively), in arrival order.
    std::vector<std::string> headerValues(const std::string& name) const;
};

// What the server answers on one path.
struct CannedResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "/x"}
    int delayMs = 0;
    // Announce the whole body but close the connection after its first half.
    bool cutBody = false;
};

// A management server on host:port. With a certificate name ("localhost", "other", "sancn",
// "selfsigned") it speaks TLS with that certificate; with an empty name it speaks plain HTTP.
// Unset paths answer 404. The HTTP library ignores SIGPIPE for the whole process while a
// server listens; the disposition found at construction is put back when the server goes.
class TestServer {
  public:
    explicit TestServer(const std::string& certName = "localhost", int port = 443,
                        const std::string& host = "127.0.0.1");
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Sets the answer for a path (any method).
    void respond(const std::string& path, const CannedResponse& response);
    // Shorthand: status and JSON body.
    void respond(const std::string& path, int status, const std::string& body);
    // Answers each stage's first request with nothing to do: a cycle that is all ok.
    void respondNothingToDo();
    // Computes the answer for a path from each request as it arrives (one request at a time,
    // under the server's lock: the responder must not call back into the server).
    void respondWith(const std::string& path,
                     std::function<CannedResponse(const RecordedRequest&)> responder);
    // TLS only: connection k (counted from 0 in the order of their handshakes) is served the
    // certificate named plan[k % plan.size()]; an empty plan serves the constructor's one.
    void setCertificatePlan(const std::vector<std::string>& plan);
    // Request bodies larger than this are refused with 413 (default 64 MiB); a benchmark that
    // measures what the agent posts raises it. Set it before the first request.
    void setMaxRequestBody(size_t bytes);

    // Every request received so far, in order.
    std::vector<RecordedRequest> requests() const;
    // The requests received for one path.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clearRequests();
    // (connection number, path) of every request that got past the handshake, in order; the
    // number is -1 on plain HTTP.
    std::vector<std::pair<long, std::string>> connectionPaths() const;
    // TLS handshakes begun so far, failed ones included.
    long handshakes() const { return handshakes_; }
    // TLS handshakes completed so far: in full, and resuming a session.
    long fullHandshakes() const { return fullHandshakes_; }
    long resumedHandshakes() const { return resumedHandshakes_; }
    // TLS only: the highest protocol version served from the next handshake on, e.g.
    // TLS1_2_VERSION.
    void setMaxTlsVersion(int version);

  private:
    struct Identity {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
    };
    static int chooseCertificate(SSL* ssl, void* self);
    static void countHandshake(const SSL* ssl, int where, int);
    const Identity& identityFor(long connection);
    void handle(const SSL* ssl, const RecordedRequest& recorded, CannedResponse& answer);

    struct sigaction sigpipe_ {};
    std::string certName_;
    std::map<std::string, Identity> identities_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> plan_;
    std::map<std::string, CannedResponse> responses_;
    std::map<std::string, std::function<CannedResponse(const RecordedRequest&)>> responders_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::pair<long, std::string>> connectionPaths_;
    std::atomic<long> handshakes_{0};
    std::atomic<long> fullHandshakes_{0};
    std::atomic<long> resumedHandshakes_{0};
};

// Makes path answer a redirect, followed by hops - 1 further redirects on the paths
// path + "/hop/1", path + "/hop/2", ...: hops redirects in a row. The last one points to
// final (nothing is set for it, so it answers 404 unless the test sets it).
void redirectChain(TestServer& server, const std::string& path, int hops, const std::string& final);

}  // namespace testing_support
