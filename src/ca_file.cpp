#include "ca_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trust_store.h"
#include "trusted_file.h"

namespace {

// The trust store made from ca_file; none while the system store is used.
X509_STORE* caFileStore = nullptr;

// Reads the certificates of a PEM file into store (when given); the problem text, or "".
std::string loadCertificates(const std::string& path, X509_STORE* store) {
    // Whoever can write the file chooses whom the agent trusts: it is read only when root may
    // trust it, from the descriptor that was checked.
    std::string refusal;
    int fd = openTrustedFile(path, refusal);
    if (fd < 0 && !refusal.empty()) return refusalLine("ca_file", path, refusal);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!file) {
        std::string problem = "cannot read " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return problem;
    }
    int count = 0;
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        if (store) X509_STORE_add_cert(store, cert);
        X509_free(cert);
        ++count;
    }
    // A directory opens but cannot be read; fread's error says so.
    int readError = std::ferror(file) ? errno : 0;
    std::fclose(file);
    ERR_clear_error();
    if (readError != 0) return "cannot read " + path + ": " + std::strerror(readError);
    if (count == 0) return path + " holds no certificate";
    return "";
}

}  // namespace

// The trusted authorities: those of ca_file when it is set, else the system's bundle
// (trust_store), read once per process. Parsing a distribution's bundle costs tens of milliseconds
// and over a megabyte of heap, which every request and every redirect hop would otherwise pay
// again; the client library offers no way to hand it a store without loading the default
// paths into it once more, so the frame (server_api) verifies through OpenSSL itself and gives each
// context a reference of its own.
X509_STORE* trustedAuthorities() {
    if (caFileStore) return caFileStore;
    static X509_STORE* const store = loadSystemTrustStore();
    return store;
}

std::string caFileProblem(const std::string& path) {
    return path.empty() ? "" : loadCertificates(path, nullptr);
}

std::string useCaFile(const std::string& path) {
    if (path.empty()) {
        X509_STORE_free(caFileStore);
        caFileStore = nullptr;
        return "";
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return "cannot read " + path + ": out of memory";
    std::string problem = loadCertificates(path, store);
    if (!problem.empty()) {
        X509_STORE_free(store);
        return problem;
    }
    X509_STORE_free(caFileStore);
    caFileStore = store;
    return "";
}
