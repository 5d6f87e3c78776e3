// Measures the managed-files stage: hashFile throughput on one large file, and the time of a
// stage with many unchanged tracked files against the time of hashing those files alone.
//
//   bench_managed_files hash <file> <rounds>
//       best hashFile throughput over the rounds, in bytes per second, and the peak RSS
//   bench_managed_files stage <dir> <files> <bytes per file> <rounds>
//       makes the files, serves their list from a local TLS server in a network namespace of
//       this process's own, and times runManagedFilesStage against hashing alone
//
// Output lines are "key value" pairs for scripts/bench-managed-files.sh to read.
#include <net/if.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestro-agent.h"
#include "log.h"
#include "managed_files.h"
#include "support/harness.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int benchHash(const std::string& file, int rounds) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        std::fprintf(stderr, "cannot stat %s\n", file.c_str());
        return 1;
    }
    double best = 1e99;
    std::string digest;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        digest = hashFile(file);
        best = std::min(best, secondsSince(start));
    }
    std::printf("digest %s\n", digest.c_str());
    std::printf("bytes %lld\n", static_cast<long long>(st.st_size));
    std::printf("seconds %.6f\n", best);
    std::printf("bytes_per_second %.0f\n", static_cast<double>(st.st_size) / best);
    std::printf("peak_rss_kib %ld\n", peakRssKiB());
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int benchStage(const std::string& dir, int files, int bytes, int rounds) {
    if (!testing_support::enterTestNetwork()) {
        std::fprintf(stderr, "cannot enter a private network namespace (run as root)\n");
        return 1;
    }
    logFilePath = dir + "/bench.log";

    std::vector<std::string> paths;
    nlohmann::json tracked = nlohmann::json::object();
    std::string content(static_cast<size_t>(bytes), '\0');
    for (int i = 0; i < files; ++i) {
        std::string path = dir + "/managed-" + std::to_string(i) + ".conf";
        for (size_t b = 0; b < content.size(); ++b)
            content[b] = static_cast<char>('a' + (i + b) % 26);
        testing_support::writeFile(path, content);
        paths.push_back(path);
        tracked[path] = hashFile(path);
    }
    // Writeback of the new files must not run into the timed rounds.
    sync();
    std::remove(logFilePath.c_str());
    testing_support::TestServer server;
    server.respond("/api/agent/list-files", 200,
                   nlohmann::json({{"tracked_files", tracked}}).dump());

    // Rounds alternate, so both see the same state of the page cache and the CPU clock.
    std::vector<double> hashing, stage, fetch;
    for (int round = 0; round <= rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        size_t sink = 0;
        for (const auto& path : paths) sink += hashFile(path).size();
        double hashSeconds = secondsSince(start);
        if (sink != paths.size() * 40) return 1;

        start = std::chrono::steady_clock::now();
        runManagedFilesStage("localhost", "bench-token", false);
        double stageSeconds = secondsSince(start);

        // The list request and its parsing alone: what the stage adds to the hashing.
        start = std::chrono::steady_clock::now();
        nlohmann::json list = fetchTrackedFiles("localhost", "bench-token", false);
        double fetchSeconds = secondsSince(start);
        if (!list.is_object()) return 1;

        if (round > 0) {  // the first round warms the cache
            hashing.push_back(hashSeconds);
            stage.push_back(stageSeconds);
            fetch.push_back(fetchSeconds);
        }
    }
    if (server.requestsTo("/api/agent/get-updates").size() != 0 ||
        testing_support::countMessage(logFilePath, "No updates required. Skipping request.") !=
            rounds + 1) {
        std::fprintf(stderr, "the stage did not find every file unchanged; see %s\n",
                     logFilePath.c_str());
        return 1;
    }
    std::printf("files %d\n", files);
    std::printf("bytes_per_file %d\n", bytes);
    std::printf("hash_seconds %.6f\n", median(hashing));
    std::printf("stage_seconds %.6f\n", median(stage));
    std::printf("fetch_seconds %.6f\n", median(fetch));
    std::printf("stage_over_hash %.4f\n", median(stage) / median(hashing));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hash" && argc == 4) return benchHash(argv[2], std::atoi(argv[3]));
    if (mode == "stage" && argc == 6) {
        return benchStage(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    std::fprintf(stderr,
                 "usage: %s hash <file> <rounds>\n"
                 "       %s stage <dir> <files> <bytes per file> <rounds>\n",
                 argv[0], argv[0]);
    return 2;
}
