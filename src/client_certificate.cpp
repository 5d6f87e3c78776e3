/*
 * Loads a PEM certificate and its private key, keeps one matching pair for the process and
 * attaches it to TLS contexts, and also produces the problem, description and expiry texts. The
 * checking functions and the installing one share the same loader, so a pair that passes the check
 * is judged by the same rules when installed. Two file-level variables carry state between calls:
 * the installed pair and a flag that a server asked for a certificate. Install the pair before
 * preparing a context, and clear the flag before a request whose outcome will be read from it.
 */
#include "client_certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "file_io.h"
#include "trusted_file.h"

const char kClientCertificateAsked[] = "the server asked for a client certificate; see client_cert";

namespace {

struct Pair {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

// Owns its two objects. Both are null until a pair is installed, which is how
// presentClientCertificate tells that there is none.
Pair inUse;
bool asked = false;

// Both OpenSSL free functions accept null, so a half-loaded pair can be passed. Resetting the
// members makes a second call harmless: clientCertificateProblem frees again after loadPair has
// already done so on failure.
void freePair(Pair& pair) {
    X509_free(pair.certificate);
    EVP_PKEY_free(pair.key);
    pair = Pair{};
}

// The BIO reads the string's own bytes without copying them, so text must outlive it and stay
// unchanged.
std::unique_ptr<BIO, decltype(&BIO_free)> memoryOf(const std::string& text) {
    return {BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free};
}

// The file's content under the trust rules (a key, secret, also readable by its owner alone);
// false with the reason when it may not be used.
bool readPemFile(const std::string& path, bool secret, std::string& text, std::string& reason) {
    struct stat st {};
    if (!readTrustedFile(path, text, reason, &st)) {
        // An empty reason means the failure is described by errno, so errno has to be read before
        // another call can overwrite it.
        if (reason.empty()) reason = "cannot be read: " + systemError(errno);
        return false;
    }
    // Any group or other bit refuses a key: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
    if (secret && (st.st_mode & 077)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reason = std::string("readable by group or others (mode ") + mode + "); chmod 600 " + path;
        return false;
    }
    return true;
}

// Two empty paths succeed with an empty pair, so "" alone does not mean that a certificate was
// loaded. On failure the pair is left empty too.
std::string loadPair(const std::string& certPath, const std::string& keyPath, Pair& pair) {
    if (certPath.empty() && keyPath.empty()) return "";
    if (certPath.empty()) return "client_key is set but client_cert is not";
    if (keyPath.empty()) return "client_cert is set but client_key is not";
    std::string certText, keyText, problem;
    if (!readPemFile(certPath, false, certText, problem))
        return "client_cert " + certPath + ": " + problem;
    if (!readPemFile(keyPath, true, keyText, problem))
        return "client_key " + keyPath + ": " + problem;
    pair.certificate = PEM_read_bio_X509(memoryOf(certText).get(), nullptr, nullptr, nullptr);
    pair.key = PEM_read_bio_PrivateKey(memoryOf(keyText).get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    if (!pair.certificate)
        problem = "client_cert " + certPath + ": holds no PEM certificate";
    else if (!pair.key)
        problem = "client_key " + keyPath + ": holds no PEM private key (unencrypted)";
    else if (X509_check_private_key(pair.certificate, pair.key) != 1)
        problem = "client_key " + keyPath + " is not the key of client_cert " + certPath;
    // A key mismatch also leaves entries in OpenSSL's per-thread error queue, where a later TLS
    // call's error check could take them for its own.
    ERR_clear_error();
    if (!problem.empty()) freePair(pair);
    return problem;
}

// Called by OpenSSL only when the server asks and no certificate is set: none is sent, as
// without the callback, and the request is remembered for the failure's cause.
int noteRequest(SSL*, X509**, EVP_PKEY**) {
    asked = true;
    return 0;
}

std::string timeText(const ASN1_TIME* when) {
    std::tm fields{};
    if (ASN1_TIME_to_tm(when, &fields) != 1) return "?";
    // The text takes 23 characters for a four-digit year, plus the terminator. ASN1_TIME_to_tm
    // gives UTC, so the suffix holds.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &fields);
    return text;
}

// Used for texts shown to the operator, so it skips readPemFile's checks. Null covers both an
// unreadable file and one without a certificate; otherwise the caller frees the result.
X509* readCertificate(const std::string& path) {
    std::optional<std::string> text = readWholeFile(path);
    if (!text) return nullptr;
    X509* certificate = PEM_read_bio_X509(memoryOf(*text).get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    return certificate;
}

}  // namespace

// The reason comes back without the "client_cert <path>: " prefix that loadPair puts in front.
std::string clientCertFileProblem(const std::string& path) {
    std::string text, problem;
    if (!readPemFile(path, false, text, problem)) return problem;
    X509* certificate = PEM_read_bio_X509(memoryOf(text).get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    X509_free(certificate);
    return certificate ? "" : "holds no PEM certificate";
}

std::string clientKeyFileProblem(const std::string& path) {
    std::string text, problem;
    if (!readPemFile(path, true, text, problem)) return problem;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(memoryOf(text).get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    EVP_PKEY_free(key);
    return key ? "" : "holds no PEM private key (unencrypted)";
}

std::string clientCertificateProblem(const std::string& certPath, const std::string& keyPath) {
    Pair pair;
    std::string problem = loadPair(certPath, keyPath, pair);
    freePair(pair);
    return problem;
}

// The new pair is loaded in full before the old one is released, so a failure leaves the current
// pair in use. The plain copy hands ownership to inUse, which is why the local pair is not freed.
// Two empty paths remove the installed pair.
std::string useClientCertificate(const std::string& certPath, const std::string& keyPath) {
    Pair pair;
    if (std::string problem = loadPair(certPath, keyPath, pair); !problem.empty()) return problem;
    freePair(inUse);
    inUse = pair;
    return "";
}

void presentClientCertificate(SSL_CTX* context) {
    if (!inUse.certificate) {
        SSL_CTX_set_client_cert_cb(context, noteRequest);
        return;
    }
    // The context takes its own references, so replacing inUse later does not invalidate contexts
    // already prepared.
    SSL_CTX_use_certificate(context, inUse.certificate);
    SSL_CTX_use_PrivateKey(context, inUse.key);
    // Apache's SSLVerifyClient inside a <Location> asks after the handshake: under TLS 1.3 only
    // a client that offered it gets the request. A TLS 1.2 renegotiation presents the same pair.
    SSL_CTX_set_post_handshake_auth(context, 1);
}

// The flag stays set once raised, so without this call an earlier request's answer would be read
// as the current one's.
void forgetClientCertificateRequest() { asked = false; }

bool clientCertificateWasAsked() { return asked; }

std::string describeClientCertificate(const std::string& certPath) {
    X509* certificate = readCertificate(certPath);
    if (!certificate) return printable(certPath) + " (cannot be read as a certificate)";
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    std::string shown = printable(certPath) + " (subject " + printable(subject) + ", expires " +
                        timeText(X509_get0_notAfter(certificate)) + ")";
    X509_free(certificate);
    return shown;
}

std::string clientCertificateWarning(const std::string& certPath, std::time_t now) {
    X509* certificate = readCertificate(certPath);
    if (!certificate) return "";
    std::time_t soon = now + 30 * 86400;
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    std::string warning;
    // X509_cmp_time gives -1 for a time at or before the one compared, and 0 on error, which
    // produces no warning. The expired case goes first because such a date is also before soon. A
    // date 10 days ahead fails this test and meets the next one.
    if (X509_cmp_time(notAfter, &now) == -1) {
        warning = "client_cert " + certPath + " expired on " + timeText(notAfter);
    } else if (X509_cmp_time(notAfter, &soon) == -1) {
        warning = "client_cert " + certPath + " expires on " + timeText(notAfter) +
                  ", within 30 days; renew it";
    }
    X509_free(certificate);
    return warning;
}
