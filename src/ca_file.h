// The authorities the request frame trusts: ca_file's certificates when it is set, else the
// system bundle, loaded once and shared by every request of the run.
#pragma once

#include <openssl/ossl_typ.h>

#include <string>

// Why the certificates of path cannot be trusted ("cannot read <path>: <reason>", "<path>
// holds no certificate", "Refusing ca_file <path>: <reason>" for a file root may not trust:
// see openTrustedFile), or "" when they can; "" too for an empty path (no ca_file).
std::string caFileProblem(const std::string& path);

// Trusts exactly the certificates in path, in place of the system store, from the next
// request on; an empty path goes back to the system store. Returns caFileProblem's text, and
// changes nothing, when the file cannot be used.
std::string useCaFile(const std::string& path);

// The store every request verifies against: ca_file's while one is in use, else the system
// bundle (trust_store), read at the first call; nullptr when that could not be made.
X509_STORE* trustedAuthorities();
