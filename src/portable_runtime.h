// The portable binary runs no code of the host. A static glibc still loads the NSS modules
// /etc/nsswitch.conf names (libnss_myhostname.so.2 of an older glibc, which pulls in the
// host's libc.so.6 and aborts the agent), and OpenSSL loads the engines and providers an
// openssl.cnf names; before any other code runs, this room pins glibc's name services to its
// built-in files and dns back-ends and starts OpenSSL without reading a configuration. In
// the dynamic build it does nothing: the host's libraries are the point there.
#pragma once

#include <string>

// What the start-up pinning could not do ("" when it held, and always in the dynamic build);
// the entry point refuses to run when it is not empty.
std::string portableRuntimeProblem();

// How the portable build resolves host names, for --check-config; "" in the dynamic build,
// which resolves them as the host's nsswitch.conf says.
std::string describeNameResolution();
