// What instruction_key costs a cycle: the real agent (`--once`) against the test server, FILES
// tracked files the agent already holds, so every cycle is a no-op (the three requests, the
// hashing of every file, no update request), once with the answers unsigned and
// instruction_key unset and once with the same answers signed and instruction_key set,
// alternating round by round. The server's answers are canned, so both sides cost it the same.
// Prints the medians and their ratio; run through scripts/bench-signed-cycle.sh.
//
//   bench_signed_cycle <dir> <files> <rounds>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_launcher.h"
#include "answer_signature.h"
#include "file_io.h"
#include "fingerprint.h"
#include "support/harness.h"
#include "support/test_server.h"

namespace {

// Takes its own copy, so the sort leaves the caller's values in round order. With an even count it
// gives the upper of the two middle values: for 4 values, index 2, the third smallest. There must
// be at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The canned answer of body for path, signed with key for every host.
testing_support::CannedResponse signedAnswer(EVP_PKEY* key, const std::string& path,
                                             const std::string& body) {
    // One day ahead, worked out afresh each time an answer is signed, so the expiry moves along
    // with a long run.
    const std::string notAfter = formatNotAfter(std::time(nullptr) + 86400);
    // The body is bound through its hash. The audience, sequence and expiry given here must be the
    // same as in the headers below, since whoever checks the signature can only rebuild this text
    // from what it receives.
    std::string text = canonicalAnswerText(path, "*", "1", notAfter, sha256Hex(body));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes long. size goes into EVP_DigestSign as the room available
    // and comes back as the length written.
    unsigned char signature[64];
    size_t size = sizeof signature;
    // The digest stays null because Ed25519 does its own hashing, and OpenSSL signs with it only
    // in one call over the whole text.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    EVP_MD_CTX_free(ctx);
    testing_support::CannedResponse answer;
    answer.body = body;
    answer.headers = {
        {kAudienceHeader, "*"},
        {kSequenceHeader, "1"},
        {kNotAfterHeader, notAfter},
        {kSignatureHeader, encodeBase64(std::string(reinterpret_cast<char*>(signature), size))}};
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <dir> <files> <rounds>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int files = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    // Done before any fork, so that the launchers and the agents they start inherit these
    // namespaces.
    if (!testing_support::enterTestNetwork() || !testing_support::enterPrivateSystemDirs()) {
        std::fprintf(stderr, "cannot enter private namespaces (run as root)\n");
        return 1;
    }
    const std::string managed = dir + "/managed";
    std::filesystem::create_directories(managed);
    // An explicit object, so that 0 files gives {} in the answer and not null.
    nlohmann::json tracked = nlohmann::json::object();
    for (int i = 0; i < files; ++i) {
        std::string path = managed + "/f" + std::to_string(i) + ".conf";
        std::string content = "setting_" + std::to_string(i) + " = " + std::string(200, 'x') + "\n";
        testing_support::writeFile(path, content);
        // Hashed from the same string that was written, so the agent finds nothing changed. File 0
        // is "setting_0 = ", 200 x's and a line break, 213 bytes.
        tracked[path] = sha1Hex(content);
    }
    const std::string list = nlohmann::json({{"tracked_files", tracked}}).dump();
    const std::string executions = R"({"executions": []})";
    const std::string unblocks = R"({"pending_unblocks": []})";

    // Only the public half is written to disk. The private half stays in this process and must
    // live until the last round, as serve signs with it.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* out = BIO_new_file((dir + "/owner.pub").c_str(), "w");
    PEM_write_bio_PUBKEY(out, key);
    // Freeing the BIO flushes and closes the file, which has to be complete before an agent reads
    // it.
    BIO_free(out);

    struct Side {
        std::string home;
        bench::Launcher launcher;
        std::vector<double> seconds;
    };
    Side plain{dir + "/plain", {}, {}}, signedSide{dir + "/signed", {}, {}};
    for (Side* side : {&plain, &signedSide}) {
        std::filesystem::create_directories(side->home);
        std::vector<std::pair<std::string, std::string>> config = {
            {"api_url", "localhost"},
            {"auth_token", "bench-token"},
            {"log_file", side->home + "/agent.log"},
            {"status_file", side->home + "/status.json"}};
        // Apart from the paths under each home, these two settings are all that differs between
        // the sides.
        if (side == &signedSide) {
            config.push_back({"instruction_key", dir + "/owner.pub"});
            config.push_back({"host_name", "bench.example"});
        }
        testing_support::writeConfig(side->home + "/kestro-agent.conf", config);
        side->launcher = bench::startLauncher(KESTRO_AGENT_BIN, side->home);
        if (side->launcher.pid < 0) return 1;
    }

    testing_support::TestServer server;
    // Sets all three answers for the next run. It signs before launchAgent is called, so the cost
    // of signing stays out of the measured seconds. The first pair spells out its type because the
    // loop deduces the list's element type from it.
    auto serve = [&](bool sign) {
        for (const auto& [path, body] :
             {std::pair<std::string, std::string>{"/api/agent/list-files", list},
              {"/api/agent/execution-check", executions},
              {"/api/blocklist/pending-unblocks", unblocks}}) {
            testing_support::CannedResponse answer;
            answer.body = body;
            server.respond(path, sign ? signedAnswer(key, path, body) : answer);
        }
    };
    // Taking turns spreads any drift in the machine's speed over both sides.
    for (int round = 0; round < rounds; ++round) {
        for (Side* side : {&plain, &signedSide}) {
            serve(side == &signedSide);
            std::string log = side->home + "/agent.log";
            // The no-op message must appear exactly once, so a log kept from the round before
            // would bring the count to 2 and fail the run.
            std::remove(log.c_str());
            bench::AgentRun run = bench::launchAgent(side->launcher);
            bool noop =
                testing_support::countMessage(log, "No updates required. Skipping request.") == 1;
            // Checked before the time is stored, so a run that failed or did other work never
            // enters the medians.
            if (run.seconds < 0 || run.exitStatus != 0 || !noop) {
                std::fprintf(stderr, "the %s cycle was no clean no-op; see %s\n",
                             side == &signedSide ? "signed" : "unsigned", log.c_str());
                return 1;
            }
            side->seconds.push_back(run.seconds);
        }
    }
    // The signed side's launcher was forked holding the plain one's request pipe: it goes first.
    for (Side* side : {&signedSide, &plain}) bench::stopLauncher(side->launcher);
    EVP_PKEY_free(key);
    std::printf("files %d, rounds %d, list answer %zu bytes\n", files, rounds, list.size());
    std::printf("unsigned no-op cycle: median %.4f s (min %.4f)\n", median(plain.seconds),
                *std::min_element(plain.seconds.begin(), plain.seconds.end()));
    std::printf("signed no-op cycle:   median %.4f s (min %.4f)\n", median(signedSide.seconds),
                *std::min_element(signedSide.seconds.begin(), signedSide.seconds.end()));
    double ratio = median(signedSide.seconds) / median(plain.seconds);
    std::printf("signed / unsigned:    %.3fx (the bound: 1.1x)\n", ratio);
    // Medians of 0.050 s and 0.054 s give 1.08 and exit 0; 0.050 s and 0.056 s give 1.12 and exit
    // 3, a status kept apart from 1 for a failed run and 2 for wrong usage.
    return ratio <= 1.1 ? 0 : 3;
}
