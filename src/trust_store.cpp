/*
 * Picks one file of trusted authorities and builds an OpenSSL certificate store from it. The
 * description and the loading both go through findTrustBundle, so they start from the same choice.
 * An empty path from that search means no bundle was found, and each caller then turns to
 * OpenSSL's defaults.
 */
#include "trust_store.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

const std::vector<std::string>& systemTrustBundles() {
    static const std::vector<std::string> bundles = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/ca-bundle.pem",
        "/etc/ssl/cert.pem",
    };
    return bundles;
}

std::string findTrustBundle(const std::vector<std::string>& candidates) {
    // The environment's choice is returned without the checks made on the candidates; an empty
    // value counts as unset.
    if (const char* chosen = std::getenv("SSL_CERT_FILE"); chosen && *chosen) return chosen;
    for (const std::string& path : candidates) {
        struct stat st {};
        // stat follows the links distributions use (Debian's cert.pem, EL's ca-bundle.crt).
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return "";
}

std::string describeSystemTrustStore() {
    std::string bundle = findTrustBundle();
    if (!bundle.empty()) return bundle;
    return std::string("(no system bundle found; the TLS library's default ") +
           X509_get_default_cert_dir() + ")";
}

X509_STORE* loadSystemTrustStore() {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    std::string bundle = findTrustBundle();
    if (bundle.empty() || X509_STORE_load_locations(store, bundle.c_str(), nullptr) != 1) {
        X509_STORE_set_default_paths(store);
    } else if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        // The hashed directory OpenSSL's convention adds beside the file.
        X509_STORE_load_locations(store, nullptr, dir);
    }
    // Failed loads leave entries in the thread's OpenSSL error queue, where a later call's error
    // check could take them for its own. The caller owns the returned store.
    ERR_clear_error();
    return store;
}
