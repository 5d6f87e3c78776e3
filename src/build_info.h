// What --version tells about the build: the version, the TLS library and whether the binary
// is the portable static one.
#pragma once

#include <string>

// "kestro-agent <version>\n" and a line naming the OpenSSL version and the build kind.
std::string versionText();
