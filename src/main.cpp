/*
 * Loads OpenSSL's error strings, then exits with runAgent's result.
 */
#include <openssl/ssl.h>

#include "kestro-agent.h"

int main(int argc, char** argv) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return runAgent(argc, argv);
}
