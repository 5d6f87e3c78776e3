/*
 * Runs an HTTPS server whose certificate can differ from one connection to the next and whose
 * answers are set per path. During a handshake chooseCertificate numbers the connection and leaves
 * that number on its SSL object; the request handler later reads it back and records it with the
 * path. The plan, the answers and the records are shared between the test and the server's threads
 * under mutex_. identities_ is filled before the server listens and stays unchanged until the
 * destructor, so it is read without the lock.
 */
#include "support/fault_server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace testing_support {

namespace {

// Where a connection's number is kept on its SSL object, so the request handler can read it.
int connectionIndex() {
    // Reserved once for the process, so the callback and the handler use the same slot, as do
    // several servers in one test.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Read is one of OpenSSL's PEM_read functions. The caller owns the result; the constructor stores
// it in identities_ and the destructor frees it.
template <typename T, typename Read>
T* readPem(const std::string& path, Read read) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) throw std::runtime_error("cannot open " + path);
    T* value = read(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!value) throw std::runtime_error("cannot read " + path);
    return value;
}

}  // namespace

FaultServer::FaultServer(int port, const std::string& host) {
    for (const char* name : {"localhost", "other", "sancn", "selfsigned"}) {
        Identity identity;
        identity.cert = readPem<X509>(certPath(std::string(name) + ".pem"), PEM_read_X509);
        identity.key = readPem<EVP_PKEY>(certPath(std::string(name) + ".key"), PEM_read_PrivateKey);
        identities_[name] = identity;
    }

    // The lambda runs while SSLServer is being constructed, so identities_ must be loaded by now.
    // It sets a default certificate on the context, which the callback then replaces on each
    // connection's own SSL object.
    server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
        const Identity& fallback = identities_.at("localhost");
        SSL_CTX_use_certificate(&ctx, fallback.cert);
        SSL_CTX_use_PrivateKey(&ctx, fallback.key);
        SSL_CTX_set_cert_cb(&ctx, &FaultServer::chooseCertificate, this);
        return true;
    });

    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        CannedResponse canned;
        canned.status = 404;
        long connection = -1;
        if (req.ssl) {
            auto tag = reinterpret_cast<std::intptr_t>(
                SSL_get_ex_data(const_cast<SSL*>(req.ssl), connectionIndex()));
            // The tag is the number plus one: tag 1 is connection 0, and a missing tag reads as 0
            // and gives -1.
            connection = static_cast<long>(tag) - 1;
        }
        {
            // One lock covers both records, so requests_ and connectionPaths_ keep the same order.
            std::lock_guard<std::mutex> lock(mutex_);
            RecordedRequest recorded = recordRequest(req);
            requests_.push_back(recorded);
            connectionPaths_.emplace_back(connection, req.path);
            auto it = responses_.find(req.path);
            if (it != responses_.end()) canned = it->second;
            // Looked up last, so a responder wins over a fixed answer for the same path.
            auto computed = responders_.find(req.path);
            if (computed != responders_.end()) canned = computed->second(recorded);
        }
        sendCanned(std::move(canned), res);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->set_payload_max_length(64 * 1024 * 1024);
    // Binding here rather than in the thread lets a port that cannot be had fail the constructor.
    if (!server_->is_valid() || !server_->bind_to_port(host.c_str(), port)) {
        throw std::runtime_error("fault server cannot listen on " + host + ":" +
                                 std::to_string(port));
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    waitUntil([this] { return server_->is_running(); }, 5000);
}

// The server must be stopped and gone before the certificates are freed, since its handshakes read
// identities_.
FaultServer::~FaultServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    for (auto& [name, identity] : identities_) {
        X509_free(identity.cert);
        EVP_PKEY_free(identity.key);
    }
}

int FaultServer::chooseCertificate(SSL* ssl, void* arg) {
    auto* self = static_cast<FaultServer*>(arg);
    // Numbered once per connection, should the callback run twice in one handshake.
    auto tag = reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, connectionIndex()));
    if (tag == 0) {
        // The atomic increment gives handshakes that run at once different numbers.
        tag = static_cast<std::intptr_t>(self->handshakes_++) + 1;
        SSL_set_ex_data(ssl, connectionIndex(), reinterpret_cast<void*>(tag));
    }
    const Identity& identity = self->identityFor(static_cast<long>(tag) - 1);
    return SSL_use_certificate(ssl, identity.cert) == 1 &&
           SSL_use_PrivateKey(ssl, identity.key) == 1;
}

const FaultServer::Identity& FaultServer::identityFor(long connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plan_.empty()) return identities_.at("localhost");
    // With the plan {"localhost", "other"}, connection 3 takes entry 3 % 2 = 1, "other". The
    // reference outlives the lock because the map no longer changes.
    return identities_.at(plan_[static_cast<size_t>(connection) % plan_.size()]);
}

// Names are checked before the plan is replaced, so a bad one leaves the old plan in force and
// identityFor cannot fail inside OpenSSL's callback. The numbering is not restarted: after 3
// handshakes, a new plan of 4 begins at its entry 3.
void FaultServer::setCertificatePlan(const std::vector<std::string>& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& name : plan) {
        if (!identities_.count(name)) throw std::invalid_argument("no certificate " + name);
    }
    plan_ = plan;
}

void FaultServer::respond(const std::string& path, const CannedResponse& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_[path] = response;
}

void FaultServer::respond(const std::string& path, int status, const std::string& body) {
    CannedResponse response;
    response.status = status;
    response.body = body;
    // Called without the lock, because the other overload takes mutex_, which is not recursive.
    respond(path, response);
}

void FaultServer::respondWith(const std::string& path,
                              std::function<CannedResponse(const RecordedRequest&)> responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responders_[path] = std::move(responder);
}

std::vector<RecordedRequest> FaultServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FaultServer::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests()) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

std::vector<std::pair<long, std::string>> FaultServer::connectionPaths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionPaths_;
}

void redirectChain(FaultServer& server, const std::string& path, int hops,
                   const std::string& final) {
    std::string from = path;
    for (int hop = 1; hop <= hops; ++hop) {
        // With path "/a", 3 hops and final "/z" the chain is "/a" to "/a/hop/1" to "/a/hop/2" to
        // "/z". With 0 hops nothing is set.
        std::string to = hop == hops ? final : path + "/hop/" + std::to_string(hop);
        CannedResponse redirect;
        redirect.status = 302;
        redirect.headers = {{"Location", to}};
        server.respond(from, redirect);
        from = to;
    }
}

std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two lowercase digits, high half first: 0xAF becomes "af", and the 20 bytes
    // become 40 characters.
    for (unsigned char byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
    return out;
}

}  // namespace testing_support
