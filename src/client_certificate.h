// client_cert and client_key: the certificate this host presents on every TLS connection, at
// the handshake, on a TLS 1.3 post-handshake request and on a TLS 1.2 renegotiation, so that a
// token copied off the host is of no use without its private key. Unset, nothing of the
// connection changes; a server that asks for a certificate the agent lacks is only noticed,
// so that the failure can name it.
#pragma once

#include <openssl/ssl.h>

#include <ctime>
#include <string>

// The cause a request gets when the server asked for a certificate and the agent had none.
extern const char kClientCertificateAsked[];

// The problem of the pair for --check-config and a reload: a file refused by the trust rules
// (the key must moreover be readable by its owner alone, mode 0600 or less), unreadable, not a
// PEM certificate or private key, or a key that is not the certificate's; "" when it can be
// used or both are unset. One set without the other is a problem too.
std::string clientCertificateProblem(const std::string& certPath, const std::string& keyPath);

// The checks of one file of the pair, for --check-config's line of each key.
std::string clientCertFileProblem(const std::string& path);
std::string clientKeyFileProblem(const std::string& path);

// Makes the pair the one every later connection presents (both empty: none). Returns the
// problem (then nothing has changed), or "".
std::string useClientCertificate(const std::string& certPath, const std::string& keyPath);

// Readies a client's TLS context: the certificate and key, and the offer of post-handshake
// authentication, when a pair is in use; else only a note of whether the server asks.
void presentClientCertificate(SSL_CTX* context);

// Starts a new connection's record of whether its server asked for a certificate the agent did
// not have; true when the one since the last call did.
void forgetClientCertificateRequest();
bool clientCertificateWasAsked();

// What --check-config shows for client_cert: the path, the subject and the expiry.
std::string describeClientCertificate(const std::string& certPath);

// The warning --check-config gives when the certificate expires within 30 days of now (or has
// expired); "" otherwise.
std::string clientCertificateWarning(const std::string& certPath, std::time_t now);
