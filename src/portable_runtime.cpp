#include "portable_runtime.h"

#ifdef KESTRO_PORTABLE
#include <nss.h>
#include <openssl/ssl.h>

namespace {

// Constant-initialised, so the pinning below may set them before any other initialiser runs.
const char* unpinnedDatabase = nullptr;
bool openSslStartFailed = false;

// Every database of glibc's name service switch (its nss/databases.def), each pinned to the
// back-ends the static glibc carries: a database left out would still be switched by
// nsswitch.conf to a module such as sss, ldap or compat, loaded from the host. hosts keeps
// the order of a stock nsswitch.conf: /etc/hosts, then DNS through /etc/resolv.conf.
struct PinnedDatabase {
    const char* name;
    const char* services;
};
constexpr PinnedDatabase kPinnedDatabases[] = {
    {"hosts", "files dns"},  {"aliases", "files"},       {"ethers", "files"},
    {"group", "files"},      {"group_compat", "files"},  {"gshadow", "files"},
    {"initgroups", "files"}, {"netgroup", "files"},      {"networks", "files"},
    {"passwd", "files"},     {"passwd_compat", "files"}, {"protocols", "files"},
    {"publickey", "files"},  {"rpc", "files"},           {"services", "files"},
    {"shadow", "files"},     {"shadow_compat", "files"},
};

// Before every other initialiser (101 is the first priority left to programs): the HTTP
// library's header starts OpenSSL from a static object in each file that includes it, and
// OpenSSL's first start reads OPENSSL_CONF or its openssl.cnf, whose engines and providers
// are shared objects. Started here without a configuration, OpenSSL takes its once-only
// configuration step as done, and no later start reads one. __nss_configure_lookup also
// stops glibc from rereading nsswitch.conf, and keeps nscd out of the pinned databases.
__attribute__((constructor(101))) void pinBuiltInServices() {
    for (const PinnedDatabase& database : kPinnedDatabases) {
        if (__nss_configure_lookup(database.name, database.services) != 0) {
            unpinnedDatabase = database.name;
            break;
        }
    }
    openSslStartFailed =
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1;
}

}  // namespace

std::string portableRuntimeProblem() {
    if (unpinnedDatabase) {
        return std::string("could not pin the name service database ") + unpinnedDatabase +
               " to the binary's own back-ends";
    }
    if (openSslStartFailed) return "could not start OpenSSL without a configuration file";
    return "";
}

std::string describeNameResolution() {
    return "/etc/hosts, then DNS through /etc/resolv.conf, by code in the binary "
           "(nsswitch.conf and NSS modules are not used)";
}

#else

std::string portableRuntimeProblem() { return ""; }

std::string describeNameResolution() { return ""; }

#endif
