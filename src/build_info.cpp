#include "build_info.h"

#include <openssl/crypto.h>

#include "server_api.h"

std::string versionText() {
    std::string text = std::string(kAgentName) + " " + kAgentVersion + "\n";
#ifdef KESTRO_PORTABLE
    // Linked in: the OpenSSL of the build machine, whatever the host has.
    text += std::string(OpenSSL_version(OPENSSL_VERSION)) + " (carried in the binary), portable\n";
#else
    text += std::string(OpenSSL_version(OPENSSL_VERSION)) + " (the system's library)\n";
#endif
    return text;
}
