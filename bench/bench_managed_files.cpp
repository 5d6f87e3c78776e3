// Measures the managed-files stage: hashFile throughput on one large file, and the time of a
// stage with many unchanged tracked files against the time of hashing those files alone.
//
//   bench_managed_files hash <file> <rounds>
//       best hashFile throughput over the rounds, in bytes per second, and the peak RSS
//   bench_managed_files stage <dir> <files> <bytes per file> <rounds>
//       makes the files, serves their list from a local TLS server in a network namespace of
//       this process's own, and times runManagedFilesStage against hashing alone
//   bench_managed_files sync <dir> <files> <bytes per file> <rounds> [agent binary]
//       the first sync of that many new managed files in one directory and the no-op cycle
//       after it, each a run of the real agent (`--once`) against a local TLS server in a
//       network namespace of this process's own: seconds and peak RSS (medians of the rounds);
//       beside them, in the same run, the group-commit floor (write the files to temporary
//       names, one syncfs, rename them, one directory fsync), the same with an fdatasync of
//       every file instead of the syncfs, and the cost of one log line
//   bench_managed_files manifest <dir> <files> <bytes per file>
//       a Puppet manifest for the same files (same names and contents) under dir
//
// Output lines are "key value" pairs for scripts/bench-managed-files.sh to read.
#include <fcntl.h>
#include <net/if.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_launcher.h"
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
        TrackedFileList list = fetchTrackedFiles("localhost", "bench-token", false);
        double fetchSeconds = secondsSince(start);
        if (isEmptyList(list)) return 1;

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

// The content of managed file i, the same for the agent, the floor and Puppet: letters only,
// so that it needs no quoting in a manifest.
std::string contentOf(int i, int bytes) {
    std::string content(static_cast<size_t>(bytes), 'a');
    for (size_t b = 0; b < content.size(); ++b)
        content[b] = static_cast<char>('a' + (static_cast<size_t>(i) * 7 + b) % 26);
    content.back() = '\n';
    return content;
}

std::string sha1Of(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0f]);
    }
    return hex;
}

std::string managedName(int i) { return "managed-" + std::to_string(i) + ".conf"; }

// Writes the files under temporary names, makes them durable (one syncfs, or an fdatasync of
// each), renames each into place and syncs the directory: what a group commit cannot go
// below. Returns the seconds, or a negative value on a failure.
double groupCommitFloor(const std::string& dir, int files, int bytes, bool oneSyncfs) {
    std::filesystem::remove_all(dir);
    if (mkdir(dir.c_str(), 0755) != 0) return -1;
    sync();
    auto start = std::chrono::steady_clock::now();
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return -1;
    for (int i = 0; i < files; ++i) {
        std::string content = contentOf(i, bytes);
        std::string temp = ".tmp-" + std::to_string(i);
        // Created with its final mode (0644 under the usual umask), as the agent creates one.
        int fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, content.data(), content.size()) != bytes || close(fd) != 0) {
            return -1;
        }
    }
    if (oneSyncfs) {
        if (syncfs(dirFd) != 0) return -1;
    } else {
        for (int i = 0; i < files; ++i) {
            std::string temp = ".tmp-" + std::to_string(i);
            int fd = openat(dirFd, temp.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fdatasync(fd) != 0) return -1;
            close(fd);
        }
    }
    for (int i = 0; i < files; ++i) {
        std::string temp = ".tmp-" + std::to_string(i);
        if (renameat(dirFd, temp.c_str(), dirFd, managedName(i).c_str()) != 0) return -1;
    }
    fsync(dirFd);
    close(dirFd);
    double seconds = secondsSince(start);
    std::filesystem::remove_all(dir);
    return seconds;
}

// Lines of the log whose message starts with prefix.
long countMessagesStarting(const std::string& log, const std::string& prefix) {
    long count = 0;
    for (const auto& line : testing_support::readLog(log)) {
        count += line.message.compare(0, prefix.size(), prefix) == 0;
    }
    return count;
}

int benchSync(const std::string& dir, int files, int bytes, int rounds, const std::string& agent) {
    if (!testing_support::enterPrivateNetwork()) {
        std::fprintf(stderr, "cannot enter a private network namespace (run as root)\n");
        return 1;
    }
    setenv("SSL_CERT_FILE", testing_support::certPath("ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);

    const std::string managed = dir + "/managed";
    const std::string home = dir + "/agent";
    const std::string log = home + "/agent.log";
    std::filesystem::create_directories(home);
    // Everything the agent writes stays under dir (the defaults are the host's /run and
    // /var/lib).
    testing_support::writeConfig(home + "/kestro-agent.conf",
                                 {{"api_url", "localhost"},
                                  {"auth_token", "bench-token"},
                                  {"log_file", log},
                                  {"status_file", home + "/status.json"},
                                  {"backup_dir", home + "/backups"}});
    bench::Launcher launcher = bench::startLauncher(agent, home);
    if (launcher.pid < 0) return 1;

    nlohmann::json tracked = nlohmann::json::object();
    nlohmann::json configs = nlohmann::json::array();
    for (int i = 0; i < files; ++i) {
        std::string path = managed + "/" + managedName(i);
        std::string content = contentOf(i, bytes);
        std::string hash = sha1Of(content);
        tracked[path] = hash;
        configs.push_back({{"target_path", path},
                           {"content", content},
                           {"hash", hash},
                           {"post_update_command", nullptr}});
    }
    testing_support::TestServer server;
    // The whole cycle: the two stages before the files' answer with nothing to do, as a server
    // without scheduled work does (without them the cycle fails and --once exits 1).
    server.respond("/api/agent/execution-check", 200, R"({"executions":[]})");
    server.respond("/api/blocklist/pending-unblocks", 200, R"({"pending_unblocks":[]})");
    server.respond("/api/agent/list-files", 200,
                   nlohmann::json({{"tracked_files", tracked}}).dump());
    std::string updatesBody = nlohmann::json({{"configs", configs}}).dump();
    // The reference of the first sync's peak memory: the answer it has to hold.
    const size_t answerBytes = updatesBody.size();
    server.respond("/api/agent/get-updates", 200, std::move(updatesBody));
    tracked = nullptr;
    configs = nullptr;

    std::vector<double> floor, floorFdatasync, first, noop, line;
    std::vector<double> firstRss, noopRss;
    for (int round = 0; round < rounds; ++round) {
        floor.push_back(groupCommitFloor(dir + "/floor", files, bytes, true));
        floorFdatasync.push_back(groupCommitFloor(dir + "/floor", files, bytes, false));

        std::filesystem::remove_all(managed);
        std::filesystem::create_directory(managed);
        std::remove(log.c_str());
        server.clearRequests();
        sync();
        bench::AgentRun sync1 = bench::launchAgent(launcher);
        long updated = countMessagesStarting(log, "Updated ");
        if (sync1.seconds < 0 || sync1.exitStatus != 0 || updated != files) {
            std::fprintf(stderr, "first sync: exit status %d, %ld of %d files updated; see %s\n",
                         sync1.exitStatus, updated, files, log.c_str());
            return 1;
        }
        std::remove(log.c_str());
        sync();
        bench::AgentRun sync2 = bench::launchAgent(launcher);
        if (sync2.seconds < 0 || sync2.exitStatus != 0 ||
            countMessagesStarting(log, "No updates required. Skipping request.") != 1 ||
            server.requestsTo("/api/agent/get-updates").size() != 1) {
            std::fprintf(stderr, "the no-op cycle (exit status %d) found changed files; see %s\n",
                         sync2.exitStatus, log.c_str());
            return 1;
        }
        first.push_back(sync1.seconds);
        noop.push_back(sync2.seconds);
        firstRss.push_back(static_cast<double>(sync1.peakRssKiB));
        noopRss.push_back(static_cast<double>(sync2.peakRssKiB));

        // What one log line costs here, as the agent writes it.
        logFilePath = home + "/lines.log";
        const int kLines = 20000;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) {
            logMessage("DEBUG", "Checking file: " + managed + "/" + managedName(i), false);
        }
        line.push_back(secondsSince(start) / kLines);
        std::remove(logFilePath.c_str());
    }
    bench::stopLauncher(launcher);
    for (double seconds : floor) {
        if (seconds < 0) return 1;
    }
    std::filesystem::remove_all(managed);
    std::printf("files %d\n", files);
    std::printf("bytes_per_file %d\n", bytes);
    std::printf("floor_seconds %.6f\n", median(floor));
    std::printf("floor_fdatasync_seconds %.6f\n", median(floorFdatasync));
    std::printf("first_seconds %.6f\n", median(first));
    std::printf("first_rss_kib %.0f\n", median(firstRss));
    std::printf("answer_bytes %zu\n", answerBytes);
    std::printf("noop_seconds %.6f\n", median(noop));
    std::printf("noop_rss_kib %.0f\n", median(noopRss));
    std::printf("log_line_seconds %.9f\n", median(line));
    // Each round's first sync against the floor measured just before it.
    std::vector<double> ratios;
    for (size_t i = 0; i < first.size(); ++i) ratios.push_back(first[i] / floor[i]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("round_ratios min=%.2fx,median=%.2fx,max=%.2fx\n", ratios.front(), median(ratios),
                ratios.back());
    return 0;
}

// The same files as the sync benchmark makes, as Puppet file resources.
int printManifest(const std::string& dir, int files, int bytes) {
    for (int i = 0; i < files; ++i) {
        std::printf("file { '%s/%s': ensure => file, mode => '0644', content => \"%s\" }\n",
                    dir.c_str(), managedName(i).c_str(), contentOf(i, bytes).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hash" && argc == 4) return benchHash(argv[2], std::atoi(argv[3]));
    if (mode == "stage" && argc == 6) {
        return benchStage(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (mode == "sync" && (argc == 6 || argc == 7)) {
        return benchSync(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                         argc == 7 ? argv[6] : KESTRO_AGENT_BIN);
    }
    if (mode == "manifest" && argc == 5) {
        return printManifest(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    std::fprintf(stderr,
                 "usage: %s hash <file> <rounds>\n"
                 "       %s stage <dir> <files> <bytes per file> <rounds>\n"
                 "       %s sync <dir> <files> <bytes per file> <rounds> [agent binary]\n"
                 "       %s manifest <dir> <files> <bytes per file>\n",
                 argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
