// A management server for fault tests: it answers per path like TestServer, and it can hand a
// different certificate to each TLS connection. The agent opens one fresh connection per request
// in a fixed order, so a plan of certificates by connection number puts a bad certificate on
// exactly the connection of one endpoint; the server records which path each connection then
// asked for, so a test can prove the plan lined up with the endpoints.
#pragma once

#include <openssl/ossl_typ.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace httplib {
class Server;
}

namespace testing_support {

class FaultServer {
  public:
    // TLS on host:port; until a plan is set every connection gets the "localhost" certificate.
    explicit FaultServer(int port = 443, const std::string& host = "127.0.0.1");
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // Connection k (counted from 0 in the order of their handshakes) is served the certificate
    // named plan[k % plan.size()]: "localhost", "other", "sancn" or "selfsigned".
    void setCertificatePlan(const std::vector<std::string>& plan);

    // Sets the answer for a path (any method); unset paths answer 404.
    void respond(const std::string& path, const CannedResponse& response);
    void respond(const std::string& path, int status, const std::string& body);
    // Computes the answer for a path from each request as it arrives (one request at a time,
    // under the server's lock: the responder must not call back into the server).
    void respondWith(const std::string& path,
                     std::function<CannedResponse(const RecordedRequest&)> responder);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    // (connection number, path) of every request that got past the handshake, in order.
    std::vector<std::pair<long, std::string>> connectionPaths() const;
    // Handshakes begun so far, failed ones included.
    long handshakes() const { return handshakes_; }

  private:
    struct Identity {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
    };
    static int chooseCertificate(SSL* ssl, void* self);
    const Identity& identityFor(long connection);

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
};

// Makes path answer a redirect, followed by hops - 1 further redirects on the paths
// path + "/hop/1", path + "/hop/2", ...: hops redirects in a row. The last one points to
// final (nothing is set for it, so it answers 404 unless the test sets it).
void redirectChain(FaultServer& server, const std::string& path, int hops,
                   const std::string& final);

// The SHA-1 fingerprint of the bytes, as the agent writes it.
std::string sha1Hex(const std::string& bytes);

}  // namespace testing_support
