// Measures the log and the JSON reading it guards:
//
//   bench_log lines <dir> <lines> <rounds>
//       cost per line of logMessage against the log as it was before (open, one write, close
//       for every line) and against a bare write to a descriptor held open, all into <dir>,
//       in turn, median of the rounds
//   bench_log dump-before <dir> <paths> | bench_log dump-after <dir> <paths>
//       one "Requesting updates for files" message for that many paths, as the old code wrote
//       it (the whole indented dump) and as logDump writes it; run under /usr/bin/time for
//       the peak memory
//   bench_log parse <megabytes> <rounds>
//       nlohmann::json::parse against parseJsonDocument on an honest document of that size
//
// Output lines are "key value" pairs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "json_limits.h"
#include "log.h"

namespace {

double secondsOf(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long long nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The log line as the agent appended it before: the file opened and closed for each line.
void appendAsBefore(const std::string& path, const std::string& level, const std::string& message) {
    std::string line = formatLogLine(nowMillis(), level, message);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

int benchLines(const std::string& dir, long lines, int rounds) {
    const std::string before = dir + "/before.log";
    const std::string after = dir + "/after.log";
    const std::string message = "Checking file: /etc/nginx/sites-enabled/site-00042.example.conf";
    const std::string floor = dir + "/floor.log";
    std::vector<double> beforeTimes, afterTimes, floorTimes;
    for (int round = 0; round < rounds; ++round) {
        std::remove(before.c_str());
        std::remove(after.c_str());
        std::remove(floor.c_str());
        beforeTimes.push_back(secondsOf([&] {
            for (long i = 0; i < lines; ++i) appendAsBefore(before, "DEBUG", message);
        }));
        logFilePath = after;
        afterTimes.push_back(secondsOf([&] {
            for (long i = 0; i < lines; ++i) logMessage("DEBUG", message, false);
        }));
        // What no check can go below: the same line written to a descriptor held open.
        int fd = ::open(floor.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        floorTimes.push_back(secondsOf([&] {
            for (long i = 0; i < lines; ++i) {
                std::string line = formatLogLine(nowMillis(), "DEBUG", message);
                if (::write(fd, line.data(), line.size()) < 0) break;
            }
        }));
        ::close(fd);
    }
    double b = median(beforeTimes) / static_cast<double>(lines) * 1e9;
    double a = median(afterTimes) / static_cast<double>(lines) * 1e9;
    std::printf("lines %ld\nrounds %d\nbefore_ns_per_line %.0f\nafter_ns_per_line %.0f\n", lines,
                rounds, b, a);
    double f = median(floorTimes) / static_cast<double>(lines) * 1e9;
    std::printf("write_only_ns_per_line %.0f\nspeedup %.2f\n", f, b / a);
    struct stat st {};
    stat(after.c_str(), &st);
    std::printf("after_log_bytes %lld\n", static_cast<long long>(st.st_size));
    return 0;
}

nlohmann::json updateRequest(long paths) {
    std::set<std::string> changed;
    char name[64];
    for (long i = 0; i < paths; ++i) {
        std::snprintf(name, sizeof name, "/var/www/site-%04ld/htdocs/config-%07ld.php", i % 1000,
                      i);
        changed.insert(changed.end(), name);
    }
    return {{"files", changed}};
}

int benchDump(const std::string& dir, long paths, bool after) {
    nlohmann::json request = updateRequest(paths);
    const std::string path = dir + (after ? "/dump-after.log" : "/dump-before.log");
    std::remove(path.c_str());
    double seconds = secondsOf([&] {
        if (after) {
            logFilePath = path;
            logDump("DEBUG", "Requesting updates for files: ", request, false);
        } else {
            appendAsBefore(path, "DEBUG", "Requesting updates for files: " + request.dump(4));
        }
    });
    struct stat st {};
    stat(path.c_str(), &st);
    std::printf("paths %ld\nseconds %.3f\nlog_bytes %lld\n", paths, seconds,
                static_cast<long long>(st.st_size));
    return 0;
}

// The answers the agent reads every cycle: a list-files map of paths to SHA-1, and a
// get-updates list of small objects (many levels opened and closed).
std::string honestDocument(size_t megabytes) {
    nlohmann::json tracked = nlohmann::json::object();
    nlohmann::json configs = nlohmann::json::array();
    char name[64];
    size_t bytes = 0;
    for (long i = 0; bytes < megabytes << 20; ++i) {
        std::snprintf(name, sizeof name, "/var/www/site-%04ld/htdocs/config-%07ld.php", i % 1000,
                      i);
        std::string hash(40, "0123456789abcdef"[i % 16]);
        tracked[name] = hash;
        configs.push_back({{"target_path", name},
                           {"content", "<?php return ['debug' => false];\n"},
                           {"hash", hash},
                           {"post_update_command", nullptr}});
        bytes += 2 * 50 + 150;
    }
    return nlohmann::json({{"tracked_files", tracked}, {"configs", configs}}).dump();
}

int benchParse(size_t megabytes, int rounds) {
    const std::string text = honestDocument(megabytes);
    std::vector<double> library, limited;
    size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        library.push_back(secondsOf([&] { sink += nlohmann::json::parse(text).size(); }));
        limited.push_back(secondsOf([&] { sink += parseJsonDocument(text).size(); }));
    }
    std::printf("document_bytes %zu\nrounds %d\n", text.size(), rounds);
    std::printf("library_parse_ms %.1f\nlimited_parse_ms %.1f\n", median(library) * 1e3,
                median(limited) * 1e3);
    std::printf("ratio %.3f\nsink %zu\n", median(limited) / median(library), sink);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "lines")
        return benchLines(args[1], std::atol(args[2].c_str()), std::atoi(args[3].c_str()));
    if (args.size() == 3 && (args[0] == "dump-before" || args[0] == "dump-after"))
        return benchDump(args[1], std::atol(args[2].c_str()), args[0] == "dump-after");
    if (args.size() == 3 && args[0] == "parse")
        return benchParse(std::strtoul(args[1].c_str(), nullptr, 10), std::atoi(args[2].c_str()));
    std::fprintf(stderr,
                 "usage: bench_log lines <dir> <lines> <rounds>\n"
                 "       bench_log dump-before|dump-after <dir> <paths>\n"
                 "       bench_log parse <megabytes> <rounds>\n");
    return 2;
}
