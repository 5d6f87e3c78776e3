#include <openssl/ssl.h>

#include <cstdio>
#include <string>

#include "kestro-agent.h"
#include "portable_runtime.h"

int main(int argc, char** argv) {
    std::string problem = portableRuntimeProblem();
    if (!problem.empty()) {
        std::fprintf(stderr, "kestro-agent: %s\n", problem.c_str());
        return 1;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return runAgent(argc, argv);
}
