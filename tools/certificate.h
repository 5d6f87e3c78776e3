// The server's TLS identity: a certificate and key given by the operator, or a self-signed pair
// made once in the scenario directory. Agents verify the server's certificate and its name, so
// the self-signed certificate names the host the agents use as api_url and can itself be given
// to them as the trusted certificate (SSL_CERT_FILE).
#pragma once

#include <string>
#include <vector>

namespace mgmt {

// True when the text is an IPv4 or IPv6 address rather than a host name.
bool isIpLiteral(const std::string& text);

// Makes a self-signed certificate (certPath) and its key (keyPath, mode 0600) valid for the
// names; each name goes into the subjectAltName as an address or a DNS name, the first is also
// the subject's CN. Returns an empty string, or what went wrong.
std::string makeSelfSignedPair(const std::string& certPath, const std::string& keyPath,
                               const std::vector<std::string>& names);

// Empty when the PEM certificate at certPath covers every name; otherwise what does not fit
// (an unreadable file, a name it was not made for, an expired certificate).
std::string certificateProblem(const std::string& certPath, const std::vector<std::string>& names);

}  // namespace mgmt
