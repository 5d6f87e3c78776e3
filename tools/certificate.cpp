/*
 * Creates a self-signed TLS certificate with its P-256 key as two PEM files, and checks an
 * existing certificate against a list of names. Creation runs in a fixed order: fill in the
 * fields, add the extensions, sign, and only then write the key and the certificate. Both jobs
 * sort names with isIpLiteral, so a name stored as an address entry is later looked up as one.
 * Failures come back as text and success as an empty string, while smart pointers free the OpenSSL
 * objects and close the files on early returns.
 */
#include "certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace mgmt {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The result of fclose is dropped here, so the writers below call fflush themselves and test it
// while a failed write can still be reported.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Takes the oldest entry off this thread's OpenSSL error queue; with an empty queue the text stays
// "unknown error".
std::string openSslError(const std::string& what) {
    unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

bool addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as issuer and as subject because it signs itself. The "hash" and
    // "keyid" values are computed from its public key, so that key must be set before the
    // extensions are added.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so ext still owns and frees its own; -1 appends at the end.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Created with 0600 from the start: the key must never be readable by others, not even for
// the moment between creating and chmod-ing it.
FilePtr createPrivate(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return nullptr;
    // The mode given to open counts only when the file is created, so a key file that already
    // existed gets its mode corrected here, before anything is written.
    if (fchmod(fd, 0600) != 0) {
        ::close(fd);
        return nullptr;
    }
    FilePtr file(fdopen(fd, "w"));
    // A failed fdopen does not take over the descriptor; after a successful one the FILE closes
    // it.
    if (!file) ::close(fd);
    return file;
}

}  // namespace

bool isIpLiteral(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string makeSelfSignedPair(const std::string& certPath, const std::string& keyPath,
                               const std::vector<std::string>& names) {
    if (names.empty()) return "no name for the certificate";
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return openSslError("cannot make a key");
    CertPtr cert(X509_new());
    if (!cert) return openSslError("cannot make a certificate");

    BnPtr serial(BN_new());
    // At most 63 random bits keep the serial positive and within 8 bytes. From here on the first
    // failing step turns ok false and the later ones are skipped.
    bool ok = serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    // An hour of slack for agents whose clock is a little behind the server's.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
    // 3650 days are 315,360,000 seconds, about ten years, which still fits a 32-bit long.
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    // This pointer belongs to the certificate: the entries added below change it in place, and it
    // must not be freed.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    ok = ok &&
         X509_NAME_add_entry_by_txt(
             subject, "O", MBSTRING_ASC,
             reinterpret_cast<const unsigned char*>("kestro-mgmt-server trial"), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(names.front().c_str()),
                                    -1, -1, 0) == 1;
    // The issuer is a copy of the subject, so this must follow the entries above.
    ok = ok && X509_set_issuer_name(cert.get(), subject) == 1;
    if (!ok) return openSslError("cannot fill in the certificate");

    std::string altNames;
    for (const auto& name : names) {
        if (!altNames.empty()) altNames += ",";
        altNames += (isIpLiteral(name) ? "IP:" : "DNS:") + name;
    }
    // The certificate is its own trust anchor for the agents, hence a CA certificate.
    ok = addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
         addExtension(cert.get(), NID_authority_key_identifier, "keyid:always") &&
         addExtension(cert.get(), NID_subject_alt_name, altNames);
    if (!ok) return openSslError("cannot add the certificate's extensions for " + altNames);
    // The signature covers the fields and extensions, so nothing in the certificate may change
    // after this. X509_sign returns the signature's size, hence the test for 0.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return openSslError("cannot sign");

    FilePtr keyFile = createPrivate(keyPath);
    if (!keyFile) return "cannot create " + keyPath + ": " + std::strerror(errno);
    // Without a cipher the key is written unencrypted, so the server can load it with no
    // passphrase; the file's mode is what protects it.
    if (PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        std::fflush(keyFile.get()) != 0) {
        return openSslError("cannot write " + keyPath);
    }
    FilePtr certFile(std::fopen(certPath.c_str(), "w"));
    if (!certFile) return "cannot create " + certPath + ": " + std::strerror(errno);
    if (PEM_write_X509(certFile.get(), cert.get()) != 1 || std::fflush(certFile.get()) != 0) {
        return openSslError("cannot write " + certPath);
    }
    return "";
}

std::string certificateProblem(const std::string& certPath, const std::vector<std::string>& names) {
    FilePtr file(std::fopen(certPath.c_str(), "r"));
    if (!file) return "cannot open " + certPath + ": " + std::strerror(errno);
    CertPtr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) return certPath + " holds no PEM certificate";
    // The comparison gives a negative number for a past date and 0 for one it cannot read; both
    // count as expired.
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0)
        return certPath + " has expired";
    for (const auto& name : names) {
        // The checks return 1 for a match, 0 for none and a negative number on an error, so
        // comparing with 1 treats errors as not covered.
        bool covered = isIpLiteral(name) ? X509_check_ip_asc(cert.get(), name.c_str(), 0) == 1
                                         : X509_check_host(cert.get(), name.c_str(), name.size(), 0,
                                                           nullptr) == 1;
        if (!covered) return certPath + " is not valid for " + name;
    }
    return "";
}

}  // namespace mgmt
