// The server side of scripts/soak.sh: the test server on 127.0.0.1:443 (the test "localhost"
// certificate) whose answers rotate with the cycle number through good answers and faults
// (error statuses, broken and cut bodies, redirects, a redirect to plain HTTP, a list that ends
// the cycle through the catch-all, changed managed files with post-update commands), and that
// samples the agent's resident memory and open descriptors from /proc as the cycles go by. It
// counts a cycle at each execution-check request, the first request of every cycle.
//
//   soak_server --dir MANAGED_DIR --files N --pid-file FILE --samples FILE --sample-every K
//               --cycles C --done FILE [--steady 1]
//
// --steady 1 serves the managed files unchanged and no faults (the footprint runs). When the
// cycle after the C-th begins, FILE given by --done is created; the script then stops the agent
// and creates FILE.stop, upon which the server prints what it saw and ends.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "managed_files.h"
#include "support/harness.h"

using testing_support::CannedResponse;
using testing_support::RecordedRequest;
using testing_support::TestServer;

namespace {

struct Options {
    std::string dir, pidFile, samples, done;
    long files = 20, sampleEvery = 100, cycles = 10000;
    bool steady = false;
};

// "VmRSS" and the like from /proc/<pid>/status, in kB; -1 when unreadable.
long statusField(const std::string& status, const std::string& field) {
    size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

long countFds(long pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    long count = 0;
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

class Soak {
  public:
    explicit Soak(Options options)
        : o_(std::move(options)), version_(static_cast<size_t>(o_.files), 0) {}

    // Called at every execution-check: the start of a cycle.
    long beginCycle() {
        long cycle = ++cycle_;
        if (cycle == 1 || cycle % o_.sampleEvery == 0) sample(cycle);
        if (cycle == o_.cycles + 1) std::ofstream(o_.done) << cycle << "\n";
        return cycle;
    }
    long cycle() const { return cycle_; }

    std::string path(long i) const { return o_.dir + "/f" + std::to_string(i) + ".conf"; }
    std::string content(long i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return "# managed by the soak test\nkey" + std::to_string(i) + "=v" +
               std::to_string(version_[static_cast<size_t>(i)]) + "\n";
    }
    // The server's copies change: three files a cycle, so every cycle has updates to apply.
    void changeFiles(long cycle) {
        if (o_.steady) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (long k = 0; k < 3; ++k) ++version_[static_cast<size_t>((cycle * 3 + k) % o_.files)];
    }
    long indexOf(const std::string& p) const {
        std::string prefix = o_.dir + "/f";
        if (p.compare(0, prefix.size(), prefix) != 0) return -1;
        long i = std::strtol(p.c_str() + prefix.size(), nullptr, 10);
        return i >= 0 && i < o_.files && p == path(i) ? i : -1;
    }

    const Options& options() const { return o_; }
    std::atomic<long> confirmations{0};
    std::atomic<long> updates{0};

  private:
    void sample(long cycle) {
        long pid = std::strtol(testing_support::readFile(o_.pidFile).c_str(), nullptr, 10);
        if (pid <= 0) return;
        std::string status =
            "\n" + testing_support::readFile("/proc/" + std::to_string(pid) + "/status");
        std::ofstream(o_.samples, std::ios::app)
            << cycle << " " << statusField(status, "VmRSS") << " " << statusField(status, "VmHWM")
            << " " << countFds(pid) << "\n";
    }

    Options o_;
    std::atomic<long> cycle_{0};
    std::mutex mutex_;
    std::vector<long> version_;
};

CannedResponse answer(int status, const std::string& body) {
    CannedResponse canned;
    canned.status = status;
    canned.body = body;
    return canned;
}

CannedResponse cut(const std::string& body) {
    CannedResponse canned = answer(200, body);
    canned.cutBody = true;
    return canned;
}

CannedResponse redirect(int status, const std::string& location) {
    CannedResponse canned = answer(status, "");
    canned.headers = {{"Location", location}};
    return canned;
}

// The answers; the test server computes them one request at a time.
void install(TestServer& server, Soak& soak) {
    const bool steady = soak.options().steady;
    server.respondWith("/api/agent/execution-check", [&soak, steady](const RecordedRequest&) {
        long c = soak.beginCycle();
        if (steady) return answer(200, "{\"executions\":[]}");
        switch (c % 6) {
            case 0:
                return answer(200,
                              "{\"executions\":[{\"command\":\"csf -v\"},{\"command\":\"csf -x; "
                              "ls\"},{\"bogus\":1}]}");
            case 1:
                // A refusal rather than a 5xx: a failing server makes the agent back off, and
                // the soak is about many cycles; the cut answer below still exercises that.
                return answer(404, "{}");
            case 2:
                return answer(200, "<html>not json</html>");
            case 3:
                return redirect(302, "/api/agent/execution-check/next");
            case 4:
                return cut("{\"executions\":[{\"command\":\"csf -v\"}]}");
            default:
                return answer(200, "{\"executions\":[]}");
        }
    });
    server.respond("/api/agent/execution-check/next", 200,
                   "{\"executions\":[{\"command\":\"service soak status\"}]}");
    server.respondWith("/api/blocklist/pending-unblocks", [&soak, steady](const RecordedRequest&) {
        long c = soak.cycle();
        if (steady) return answer(200, "{\"pending_unblocks\":[]}");
        // The redirect the agent may not follow: an answer refused, which does not back off
        // (it falls on the cycle of the cut execution list, which does).
        if (c % 6 == 4)
            return redirect(301, "http://localhost:8080/api/blocklist/pending-unblocks");
        switch (c % 5) {
            case 0:
                return answer(200, "{\"pending_unblocks\":[{\"id\":" + std::to_string(c) +
                                       ",\"ip\":\"192.0.2." + std::to_string(c % 250) +
                                       "\",\"action\":\"unblock\"},"
                                       "{\"id\":1,\"ip\":\"1.2.3.4; ls\",\"action\":\"unblock\"},"
                                       "{\"id\":2,\"ip\":\"x\",\"action\":\"block\"},\"junk\"]}");
            case 1:
                return answer(204, "");
            case 2:
                return answer(200, "{\"pending_unblocks\":[{\"id\":");
            case 3:
                return answer(200, "{\"pending_unblocks\":{\"id\":3}}");
            default:
                return answer(200, "{\"pending_unblocks\":[]}");
        }
    });
    server.respondWith("/api/blocklist/unblock-confirm", [&soak](const RecordedRequest&) {
        return answer(++soak.confirmations % 2 ? 200 : 409, "{}");
    });
    server.respondWith("/api/agent/list-files", [&soak, steady](const RecordedRequest&) {
        long c = soak.cycle();
        if (!steady && c % 7 == 5) return answer(200, "[1]");  // ends the cycle in the catch-all
        if (!steady && c % 7 == 6) return answer(403, "{}");
        soak.changeFiles(c);
        nlohmann::json tracked = nlohmann::json::object();
        for (long i = 0; i < soak.options().files; ++i)
            tracked[soak.path(i)] = sha1Hex(soak.content(i));
        return answer(200, nlohmann::json({{"tracked_files", tracked}}).dump());
    });
    server.respondWith("/api/agent/get-updates", [&soak, steady](const RecordedRequest& req) {
        nlohmann::json request = nlohmann::json::parse(req.body, nullptr, false);
        nlohmann::json configs = nlohmann::json::array();
        if (request.is_object() && request.contains("files") && request["files"].is_array()) {
            for (const auto& p : request["files"]) {
                if (!p.is_string()) continue;
                long i = soak.indexOf(p);
                if (i < 0) continue;
                std::string body = soak.content(i);
                nlohmann::json command = nullptr;
                if (!steady && i % 2 == 0) command = "csf -r";
                configs.push_back({{"target_path", p},
                                   {"content", body},
                                   {"hash", sha1Hex(body)},
                                   {"post_update_command", command}});
            }
        }
        std::string body = nlohmann::json({{"configs", configs}}).dump();
        if (!steady && ++soak.updates % 9 == 0) return cut(body);
        return answer(200, body);
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--dir")
            o.dir = v;
        else if (a == "--files")
            o.files = std::atol(v.c_str());
        else if (a == "--pid-file")
            o.pidFile = v;
        else if (a == "--samples")
            o.samples = v;
        else if (a == "--sample-every")
            o.sampleEvery = std::atol(v.c_str());
        else if (a == "--cycles")
            o.cycles = std::atol(v.c_str());
        else if (a == "--done")
            o.done = v;
        else if (a == "--steady") {
            o.steady = v == "1";
        } else {
            std::fprintf(stderr, "soak_server: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.files < 1 || o.sampleEvery < 1) return 2;
    Soak soak(o);
    try {
        TestServer server("localhost", 443);
        // A plain listener where the redirect to http:// points: the agent must never reach it.
        TestServer plain("", 8080);
        install(server, soak);
        // Reports what it saw and stops once the script creates <done>.stop (the script bounds
        // its own wait and kills the server if it must).
        const std::string stop = o.done + ".stop";
        while (!std::ifstream(stop).good())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("cycles %ld confirmations %ld updates %ld plain-http-requests %zu\n",
                    soak.cycle(), soak.confirmations.load(), soak.updates.load(),
                    plain.requests().size());
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
