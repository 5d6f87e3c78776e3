// The system's trusted authorities when ca_file is not set. Distributions keep their bundle
// in different places, and a static binary cannot rely on the directory compiled into its
// TLS library (Debian's), so the agent looks for the bundle itself.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

// The bundles of the distributions in use, in the order they are tried: Debian and Ubuntu,
// the Enterprise Linux family (two paths), SUSE, and Alpine and others.
const std::vector<std::string>& systemTrustBundles();

// The bundle the agent uses: SSL_CERT_FILE when the environment sets it (the TLS library's
// own convention), else the first of candidates that is a readable regular file; "" when
// none is.
std::string findTrustBundle(const std::vector<std::string>& candidates = systemTrustBundles());

// How --check-config names the system store: the bundle's path, or what the TLS library
// falls back to when there is none.
std::string describeSystemTrustStore();

// A new store of the system's authorities: the bundle's certificates (and SSL_CERT_DIR's
// when set), or the TLS library's default paths when no bundle exists. Null only when no store
// could be made.
X509_STORE* loadSystemTrustStore();
