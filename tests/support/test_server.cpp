/*
 * Runs an HTTP or TLS server on a background thread inside the test process and answers from
 * tables the test fills in. On TLS, the certificate callback numbers the connection, keeps that
 * number on its SSL object and picks the certificate; the request handler later reads the number
 * back to pair it with the path. The handler records the request and chooses the answer under one
 * mutex, then sends it with the mutex released. Certificates are loaded in the constructor and
 * freed only after the server object is gone, because the TLS callbacks use them.
 */
#include "support/test_server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "answer_segments.h"
#include "support/harness.h"

namespace testing_support {

namespace {

const char* const kCertificateNames[] = {"localhost", "other", "sancn", "selfsigned"};

// Where a connection's number is kept on its SSL object, so the request handler can read it.
int connectionIndex() {
    // A function-local static reserves the slot once for the process, so all servers share it.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Set on a connection once its finished handshake is counted: a TLS 1.3 server reports the end
// of the handshake again after each session ticket it sends.
int countedIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The caller owns the returned object. The file is closed before the null check, so a failed parse
// does not leak it.
template <typename T, typename Read>
T* readPem(const std::string& path, Read read) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) throw std::runtime_error("cannot open " + path);
    T* value = read(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!value) throw std::runtime_error("cannot read " + path);
    return value;
}

RecordedRequest recordRequest(const httplib::Request& request) {
    RecordedRequest recorded{request.method, request.path, {}, request.body};
    for (const auto& header : request.headers) recorded.headers.insert(header);
    return recorded;
}

// Answers with canned: its delay, status, headers and body, or half the body and then a
// dropped connection.
void sendCanned(CannedResponse canned, httplib::Response& response) {
    // The delay runs after handle has released the mutex, so a slow answer does not keep the test
    // from reading the records.
    if (canned.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(canned.delayMs));
    response.status = canned.status;
    for (const auto& header : canned.headers) response.set_header(header.first, header.second);
    if (canned.cutBody) {
        // The provider runs after this function has returned, so it shares ownership of the body.
        // With 10 bytes, the announced length is 10, 5 are written, and returning false ends the
        // connection.
        auto body = std::make_shared<std::string>(std::move(canned.body));
        response.set_content_provider(body->size(), canned.contentType,
                                      [body](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0)
                                              sink.write(body->data(), body->size() / 2);
                                          return false;  // drop the connection half-way
                                      });
    } else {
        response.set_content(canned.body, canned.contentType.c_str());
    }
}

}  // namespace

std::string certPath(const std::string& file) { return std::string(KESTRO_CERT_DIR) + "/" + file; }

// Scans every entry because the multimap compares names exactly: a find for "Content-Type" would
// miss "content-type".
std::vector<std::string> RecordedRequest::headerValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) values.push_back(value);
    }
    return values;
}

TestServer::TestServer(const std::string& certName, int port, const std::string& host)
    : certName_(certName) {
    // Read before the server object exists, since the HTTP library changes the disposition.
    sigaction(SIGPIPE, nullptr, &sigpipe_);
    if (certName.empty()) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        // Every known certificate is loaded up front so that a later plan can name it. certName is
        // usually in the list already; the duplicate is skipped, which keeps one owned pair per
        // name.
        std::vector<std::string> names(std::begin(kCertificateNames), std::end(kCertificateNames));
        names.push_back(certName);
        for (const auto& name : names) {
            if (identities_.count(name)) continue;
            Identity identity;
            identity.cert = readPem<X509>(certPath(name + ".pem"), PEM_read_X509);
            identity.key = readPem<EVP_PKEY>(certPath(name + ".key"), PEM_read_PrivateKey);
            identities_[name] = identity;
        }
        server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
            const Identity& fallback = identities_.at(certName_);
            SSL_CTX_use_certificate(&ctx, fallback.cert);
            SSL_CTX_use_PrivateKey(&ctx, fallback.key);
            SSL_CTX_set_cert_cb(&ctx, &TestServer::chooseCertificate, this);
            // The info callback has no user argument, unlike the certificate callback, so it finds
            // the server through the context.
            SSL_CTX_set_app_data(&ctx, this);
            SSL_CTX_set_info_callback(&ctx, &TestServer::countHandshake);
            return true;
        });
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        CannedResponse canned;
        // Stays 404 unless handle finds an answer for the path.
        canned.status = 404;
        handle(req.ssl, recordRequest(req), canned);
        sendCanned(std::move(canned), res);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->set_payload_max_length(64 * 1024 * 1024);
    // As a real server: an answer's body is not held back until the client's delayed ACK.
    server_->set_tcp_nodelay(true);
    // And its head and body together, as the bundled server sends them.
    mgmt::sendAnswersWhole(*server_);
    // Binding happens here rather than on the thread, so a taken port throws to the test, and no
    // thread is running yet.
    if (!server_->is_valid() || !server_->bind_to_port(host.c_str(), port)) {
        throw std::runtime_error("test server cannot listen on " + host + ":" +
                                 std::to_string(port) +
                                 " (the tests need a private network namespace, as root)");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    waitUntil([this] { return server_->is_running(); }, 5000);
}

// The order matters: stop ends the listening loop, join waits for it, and only then do the server
// and the certificates go. SIGPIPE is restored last.
TestServer::~TestServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    for (auto& [name, identity] : identities_) {
        X509_free(identity.cert);
        EVP_PKEY_free(identity.key);
    }
    sigaction(SIGPIPE, &sigpipe_, nullptr);
}

void TestServer::handle(const SSL* ssl, const RecordedRequest& recorded, CannedResponse& answer) {
    long connection = -1;
    if (ssl) {
        // The slot holds the number plus one, so that null can mean unnumbered: tag 1 is
        // connection 0, and a missing tag gives -1.
        auto tag = reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, connectionIndex()));
        connection = static_cast<long>(tag) - 1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(recorded);
    connectionPaths_.emplace_back(connection, recorded.path);
    auto it = responses_.find(recorded.path);
    if (it != responses_.end()) answer = it->second;
    // A responder wins over a canned answer for the same path, whichever was set last.
    auto computed = responders_.find(recorded.path);
    if (computed != responders_.end()) answer = computed->second(recorded);
}

int TestServer::chooseCertificate(SSL* ssl, void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    // Numbered once per connection, should the callback run twice in one handshake.
    auto tag = reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, connectionIndex()));
    if (tag == 0) {
        tag = static_cast<std::intptr_t>(self->handshakes_++) + 1;
        SSL_set_ex_data(ssl, connectionIndex(), reinterpret_cast<void*>(tag));
    }
    const Identity& identity = self->identityFor(static_cast<long>(tag) - 1);
    // The certificate goes first: OpenSSL refuses a key that does not match the certificate in
    // place. Returning 0 aborts the handshake.
    return SSL_use_certificate(ssl, identity.cert) == 1 &&
           SSL_use_PrivateKey(ssl, identity.key) == 1;
}

void TestServer::countHandshake(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE) || SSL_get_ex_data(ssl, countedIndex())) return;
    auto* self = static_cast<TestServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    // Any non-null pointer would do as the mark; self is at hand.
    SSL_set_ex_data(const_cast<SSL*>(ssl), countedIndex(), self);
    if (SSL_session_reused(const_cast<SSL*>(ssl))) {
        ++self->resumedHandshakes_;
    } else {
        ++self->fullHandshakes_;
    }
}

void TestServer::setMaxTlsVersion(int version) {
    auto* tls = dynamic_cast<httplib::SSLServer*>(server_.get());
    if (!tls) throw std::logic_error("setMaxTlsVersion on a plain HTTP server");
    SSL_CTX_set_max_proto_version(tls->ssl_context(), version);
}

// The plan wraps around: with 4 names, connection 5 gets plan[1]. The reference outlives the lock
// because identities_ does not change between construction and destruction.
const TestServer::Identity& TestServer::identityFor(long connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plan_.empty()) return identities_.at(certName_);
    return identities_.at(plan_[static_cast<size_t>(connection) % plan_.size()]);
}

void TestServer::setMaxRequestBody(size_t bytes) { server_->set_payload_max_length(bytes); }

// Names are checked before the plan is replaced, so an unknown one leaves the old plan in force
// and the lookup during a handshake cannot fail.
void TestServer::setCertificatePlan(const std::vector<std::string>& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& name : plan) {
        if (!identities_.count(name)) throw std::invalid_argument("no certificate " + name);
    }
    plan_ = plan;
}

void TestServer::respond(const std::string& path, const CannedResponse& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_[path] = response;
}

void TestServer::respond(const std::string& path, int status, const std::string& body) {
    CannedResponse response;
    response.status = status;
    response.body = body;
    respond(path, response);
}

void TestServer::respondNothingToDo() {
    respond("/api/agent/execution-check", 200, R"({"executions":[]})");
    respond("/api/blocklist/pending-unblocks", 200, R"({"pending_unblocks":[]})");
    respond("/api/agent/list-files", 200, R"({"tracked_files":{}})");
}

void TestServer::respondWith(const std::string& path,
                             std::function<CannedResponse(const RecordedRequest&)> responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responders_[path] = std::move(responder);
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Filters the copy from requests(), which takes the lock itself; locking here as well would
// deadlock.
std::vector<RecordedRequest> TestServer::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests()) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

// Both lists are cleared together to keep their entries paired. The handshake counters run on, so
// a plan continues from the next connection number.
void TestServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    connectionPaths_.clear();
}

std::vector<std::pair<long, std::string>> TestServer::connectionPaths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionPaths_;
}

// With 3 hops, path leads to path/hop/1, then path/hop/2, then final. With 0 hops nothing is set.
void redirectChain(TestServer& server, const std::string& path, int hops,
                   const std::string& final) {
    std::string from = path;
    for (int hop = 1; hop <= hops; ++hop) {
        std::string to = hop == hops ? final : path + "/hop/" + std::to_string(hop);
        CannedResponse redirect;
        redirect.status = 302;
        redirect.headers = {{"Location", to}};
        server.respond(from, redirect);
        from = to;
    }
}

}  // namespace testing_support
