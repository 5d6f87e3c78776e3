// The agent's peak memory for each shape of a large answer: one run of the real agent
// (`--once`) per shape against a local TLS server in a network namespace of this process's
// own, with max_response_size set to the given size and every body a little under it.
//
//   bench_response_memory <dir> <max_response_size> <address-space cap> [agent binary]
//
// Shapes, each served as the list-files answer and as the execution-check answer (the other
// endpoints answer with their empty document):
//   string   one string as long as the body allows (list-files: the fingerprint of one path;
//            execution-check: one command, which allowed_commands refuses, so nothing runs)
//   entries  many tiny entries (list-files: paths with a one-character fingerprint, all of
//            under "/n", missing here, so the agent asks for every one; execution-check: small
//            objects beside the empty "executions" list)
//   numbers  one array of integers
//   keys     one object with many keys
//   nesting  arrays nested 500 levels deep, again and again (the agent refuses past 512)
// and "empty" first, every answer empty: the agent's own footprint.
//
// One line per run: "<endpoint> <shape> body_bytes <n> items <n> peak_rss_kib <n> rss_over_max <x>
// exit <status> seconds <s> get_updates_bytes <n> errors <n>", errors being the ERROR lines
// of its log, the first of them on an indented line after it. The cap (RLIMIT_AS) keeps a shape
// that runs away from taking the machine's memory; such a run shows as an exit status other than 0
// and a peak near the cap.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_launcher.h"
#include "support/harness.h"

namespace {

const char kListFiles[] = "/api/agent/list-files";
const char kExecutionCheck[] = "/api/agent/execution-check";
const char kEmptyList[] = R"({"tracked_files":{}})";
const char kEmptyExecutions[] = R"({"executions":[]})";
const int kNestingDepth = 500;

struct Body {
    std::string text;
    long items = 1;  // the entries, numbers, keys or nests it repeats
};

// prefix + items from next(i) for i = 0, 1, ... separated by commas + suffix, as long as the
// whole stays within bytes.
template <typename Next>
Body repeated(const std::string& prefix, const std::string& suffix, size_t bytes, Next next) {
    Body body{prefix, 0};
    body.text.reserve(bytes);
    for (;; ++body.items) {
        std::string item = (body.items ? "," : "") + next(body.items);
        if (body.text.size() + item.size() + suffix.size() > bytes) break;
        body.text += item;
    }
    body.text += suffix;
    return body;
}

// The bulk of a shape in the place where the endpoint's stage reads it.
Body bodyOf(const std::string& endpoint, const std::string& shape, size_t bytes) {
    bool list = endpoint == kListFiles;
    // list-files: the value of one tracked path; execution-check: beside the empty list.
    std::string open =
        list ? R"({"tracked_files":{"/n/)" + shape + R"(":)" : R"({"executions":[],"data":)";
    std::string close = list ? "}}" : "}";
    if (shape == "string") {
        std::string head = list ? open + "\"" : R"({"executions":[{"command":"refused-bench )";
        std::string tail = list ? "\"" + close : "\"}]}";
        return {head + std::string(bytes - head.size() - tail.size(), 'a') + tail};
    }
    if (shape == "entries") {
        if (list) {
            // As short as an entry gets, under a directory no host has ("/n").
            return repeated(R"({"tracked_files":{)", "}}", bytes,
                            [](long i) { return "\"/n/" + std::to_string(i) + "\":\"0\""; });
        }
        return repeated(open + "[", "]" + close, bytes, [](long) { return std::string("{}"); });
    }
    if (shape == "numbers") {
        return repeated(open + "[", "]" + close, bytes, [](long i) { return std::to_string(i); });
    }
    if (shape == "keys") {
        return repeated(open + "{", "}" + close, bytes,
                        [](long i) { return "\"k" + std::to_string(i) + "\":0"; });
    }
    const std::string nest =
        std::string(kNestingDepth, '[') + "0" + std::string(kNestingDepth, ']');
    return repeated(open + "[", "]" + close, bytes, [&nest](long) { return nest; });
}

size_t postedBytes(const testing_support::TestServer& server) {
    size_t bytes = 0;
    for (const auto& request : server.requestsTo("/api/agent/get-updates")) {
        bytes += request.body.size();
    }
    return bytes;
}

struct Errors {
    long count = 0;
    std::string first;  // its first 100 bytes
};

Errors errorLines(const std::string& log) {
    Errors errors;
    for (const auto& line : testing_support::readLog(log)) {
        if (line.level != "ERROR") continue;
        if (errors.count++ == 0) errors.first = line.message.substr(0, 100);
    }
    return errors;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr,
                     "usage: %s <dir> <max_response_size> <address-space cap> [agent binary]\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const long long maxResponse = std::atoll(argv[2]);
    const long long cap = std::atoll(argv[3]);
    const std::string agent = argc == 5 ? argv[4] : KESTRO_AGENT_BIN;
    if (maxResponse < 4096 || cap < 0) {
        std::fprintf(stderr, "%s: max_response_size of 4096 or more, a cap of 0 (none) or more\n",
                     argv[0]);
        return 2;
    }
    if (!testing_support::enterTestNetwork()) {
        std::fprintf(stderr, "cannot enter a private network namespace (run as root)\n");
        return 1;
    }
    const std::string home = dir + "/agent";
    const std::string log = home + "/agent.log";
    std::filesystem::create_directories(home);
    testing_support::writeConfig(home + "/kestro-agent.conf",
                                 {{"api_url", "localhost"},
                                  {"auth_token", "bench-token"},
                                  {"log_file", log},
                                  {"status_file", home + "/status.json"},
                                  {"backup_dir", home + "/backups"},
                                  {"max_response_size", std::to_string(maxResponse)},
                                  {"allowed_commands", "refused-bench"}});
    bench::Launcher launcher = bench::startLauncher(agent, home, cap);
    if (launcher.pid < 0) return 1;

    testing_support::TestServer server;
    // What the agent posts for the entries shape is larger than the default limit; it is
    // measured, so it must arrive.
    server.setMaxRequestBody(static_cast<size_t>(maxResponse) * 4);
    server.respond(kExecutionCheck, 200, kEmptyExecutions);
    server.respond("/api/blocklist/pending-unblocks", 200, R"({"pending_unblocks":[]})");
    server.respond(kListFiles, 200, kEmptyList);
    server.respond("/api/agent/get-updates", 200, R"({"configs":[]})");

    // A little under the limit: the agent's own limit counts the body's bytes.
    const size_t bytes = static_cast<size_t>(maxResponse) - 64;
    struct Run {
        std::string endpoint;
        std::string shape;
    };
    std::vector<Run> runs = {{kListFiles, "empty"}};
    for (const char* endpoint : {kListFiles, kExecutionCheck}) {
        for (const char* shape : {"string", "entries", "numbers", "keys", "nesting"}) {
            runs.push_back({endpoint, shape});
        }
    }
    for (const auto& run : runs) {
        Body body =
            run.shape == "empty" ? Body{kEmptyList, 0} : bodyOf(run.endpoint, run.shape, bytes);
        size_t bodyBytes = body.text.size();
        server.respond(run.endpoint, 200, std::move(body.text));
        server.clearRequests();
        std::remove(log.c_str());
        bench::AgentRun measured = bench::launchAgent(launcher);
        if (measured.seconds < 0) {
            std::fprintf(stderr, "cannot run %s\n", agent.c_str());
            return 1;
        }
        Errors errors = errorLines(log);
        std::printf(
            "%s %s body_bytes %zu items %ld peak_rss_kib %ld rss_over_max %.2f exit %d "
            "seconds %.2f get_updates_bytes %zu errors %ld\n",
            run.endpoint.c_str() + std::string("/api/agent/").size(), run.shape.c_str(), bodyBytes,
            body.items, measured.peakRssKiB,
            static_cast<double>(measured.peakRssKiB) * 1024 / static_cast<double>(maxResponse),
            measured.exitStatus, measured.seconds, postedBytes(server), errors.count);
        if (errors.count) std::printf("    first ERROR: %s\n", errors.first.c_str());
        std::fflush(stdout);
        server.respond(run.endpoint, 200,
                       run.endpoint == kListFiles ? kEmptyList : kEmptyExecutions);
    }
    bench::stopLauncher(launcher);
    return 0;
}
