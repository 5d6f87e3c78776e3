// Measures what backups add to the managed-files stage: the stage replacing N changed files,
// with the backup store off and on, in alternating rounds of one run.
//
//   bench_backups <dir> <files> <bytes per file> <rounds>
//
// Every round puts the old content back (untimed, then sync(2)), empties the store, and times
// runManagedFilesStage against a local TLS server in a network namespace of this process's
// own. Output lines are "key value" pairs for scripts/bench-backups.sh to read.
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backups.h"
#include "kestro-agent.h"
#include "log.h"
#include "managed_files.h"
#include "support/harness.h"

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Content of file i, old or new: distinct per file, so nothing is stored once for two.
std::string contentOf(int i, int bytes, bool fresh) {
    std::string text = (fresh ? "new " : "old ") + std::to_string(i) + "\n";
    while (static_cast<int>(text.size()) < bytes)
        text += "key_" + std::to_string(text.size()) + " = value\n";
    text.resize(static_cast<size_t>(bytes));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s <dir> <files> <bytes per file> <rounds> [store dir]\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int files = std::atoi(argv[2]), bytes = std::atoi(argv[3]), rounds = std::atoi(argv[4]);
    if (!testing_support::enterTestNetwork()) {
        std::fprintf(stderr, "cannot enter a private network namespace (run as root)\n");
        return 1;
    }
    logFilePath = dir + "/bench.log";
    const std::string managed = dir + "/managed";
    // The store beside the files (one file system: kept by hard links), or where the sixth
    // argument says (another file system: copies).
    const std::string store = argc == 6 ? std::string(argv[5]) : dir + "/store";
    std::filesystem::create_directories(managed);

    std::vector<std::string> paths;
    nlohmann::json tracked = nlohmann::json::object();
    nlohmann::json configs = nlohmann::json::array();
    for (int i = 0; i < files; ++i) {
        std::string path = managed + "/site-" + std::to_string(i) + ".conf";
        std::string next = contentOf(i, bytes, true);
        paths.push_back(path);
        tracked[path] = sha1Hex(next);
        configs.push_back({{"target_path", path},
                           {"content", next},
                           {"hash", sha1Hex(next)},
                           {"post_update_command", nullptr}});
    }
    testing_support::TestServer server;
    server.respond("/api/agent/list-files", 200,
                   nlohmann::json({{"tracked_files", tracked}}).dump());
    server.respond("/api/agent/get-updates", 200, nlohmann::json({{"configs", configs}}).dump());

    BackupSettings on;
    on.dir = store;
    BackupSettings off;
    off.dir = "";
    std::vector<double> offSeconds, onSeconds;
    // Round 0 warms the caches and is not counted; the order alternates so that neither side
    // always runs right after the untimed reset.
    for (int round = 0; round <= rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            bool backups = (side == 0) == (round % 2 == 0);
            for (int i = 0; i < files; ++i)
                testing_support::writeFile(paths[i], contentOf(i, bytes, false));
            std::filesystem::remove_all(store);
            std::remove(logFilePath.c_str());
            sync();
            ManagedFilesSettings settings;
            settings.backups = backups ? on : off;
            auto start = std::chrono::steady_clock::now();
            runManagedFilesStage("localhost", "bench-token", false, runCommand, nullptr, settings);
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            int updated = testing_support::countMessage(logFilePath, "Updated " + paths.back());
            int kept = 0;
            for (const auto& line : testing_support::logEntries(logFilePath)) {
                if (line.rfind("INFO Previous content of ", 0) == 0) ++kept;
            }
            if (updated != 1 || kept != (backups ? files : 0)) {
                std::fprintf(stderr, "round %d (backups %s): %d updated, %d kept; see %s\n", round,
                             backups ? "on" : "off", updated, kept, logFilePath.c_str());
                return 1;
            }
            if (round > 0) (backups ? onSeconds : offSeconds).push_back(seconds);
        }
    }
    // Each round's on against its own off, measured next to each other.
    std::vector<double> ratios;
    for (size_t i = 0; i < onSeconds.size(); ++i) ratios.push_back(onSeconds[i] / offSeconds[i]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("files %d\n", files);
    std::printf("bytes_per_file %d\n", bytes);
    std::printf("off_seconds %.4f\n", median(offSeconds));
    std::printf("on_seconds %.4f\n", median(onSeconds));
    std::printf("on_over_off %.3f\n", median(onSeconds) / median(offSeconds));
    std::printf("ratio_min %.3f\nratio_median %.3f\nratio_max %.3f\n", ratios.front(),
                median(ratios), ratios.back());
    return 0;
}
