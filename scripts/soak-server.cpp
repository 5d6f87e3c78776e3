// The server side of scripts/soak.sh: a TLS management server on 127.0.0.1:443 whose answers
// rotate with the cycle number through good answers and faults (error statuses, broken and cut
// bodies, redirects, a redirect to plain HTTP, a list that ends the cycle through the catch-all,
// changed managed files with post-update commands), and that samples the agent's resident
// memory and open descriptors from /proc as the cycles go by. It counts a cycle at each
// execution-check request, the first request of every cycle.
//
//   soak-server --cert PEM --key KEY --dir MANAGED_DIR --files N --pid-file FILE
//               --samples FILE --sample-every K --cycles C --done FILE [--steady]
//
// --steady serves the managed files unchanged and no faults (the footprint runs). When the
// cycle after the C-th begins, FILE given by --done is created; the script then stops the agent
// and creates FILE.stop, upon which the server prints what it saw and ends.
#include <dirent.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string cert, key, dir, pidFile, samples, done;
    long files = 20, sampleEvery = 100, cycles = 10000;
    bool steady = false;
};

std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
    return out;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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
    std::atomic<long> plainRequests{0};

  private:
    void sample(long cycle) {
        long pid = std::strtol(readWhole(o_.pidFile).c_str(), nullptr, 10);
        if (pid <= 0) return;
        std::string status = "\n" + readWhole("/proc/" + std::to_string(pid) + "/status");
        std::ofstream(o_.samples, std::ios::app)
            << cycle << " " << statusField(status, "VmRSS") << " " << statusField(status, "VmHWM")
            << " " << countFds(pid) << "\n";
    }

    Options o_;
    std::atomic<long> cycle_{0};
    std::mutex mutex_;
    std::vector<long> version_;
};

void cutBody(httplib::Response& res, const std::string& body) {
    auto shared = std::make_shared<std::string>(body);
    res.set_content_provider(shared->size(), "application/json",
                             [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(shared->data(), shared->size() / 2);
                                 return false;
                             });
}

void json200(httplib::Response& res, const std::string& body) {
    res.set_content(body, "application/json");
}

void install(httplib::Server& server, Soak& soak) {
    const bool steady = soak.options().steady;
    server.Get("/api/agent/execution-check",
               [&soak, steady](const httplib::Request&, httplib::Response& res) {
                   long c = soak.beginCycle();
                   if (steady) return json200(res, "{\"executions\":[]}");
                   switch (c % 6) {
                       case 0:
                           return json200(res,
                                          "{\"executions\":[{\"command\":\"csf "
                                          "-v\"},{\"command\":\"csf -x; ls\"},{\"bogus\":1}]}");
                       case 1:
                           res.status = 500;
                           return json200(res, "{}");
                       case 2:
                           return json200(res, "<html>not json</html>");
                       case 3:
                           res.status = 302;
                           res.set_header("Location", "/api/agent/execution-check/next");
                           return;
                       case 4:
                           return cutBody(res, "{\"executions\":[{\"command\":\"csf -v\"}]}");
                       default:
                           return json200(res, "{\"executions\":[]}");
                   }
               });
    server.Get("/api/agent/execution-check/next",
               [](const httplib::Request&, httplib::Response& res) {
                   json200(res, "{\"executions\":[{\"command\":\"service soak status\"}]}");
               });
    server.Get("/api/blocklist/pending-unblocks", [&soak, steady](const httplib::Request&,
                                                                  httplib::Response& res) {
        long c = soak.cycle();
        if (steady) return json200(res, "{\"pending_unblocks\":[]}");
        switch (c % 5) {
            case 0:
                return json200(res, "{\"pending_unblocks\":[{\"id\":" + std::to_string(c) +
                                        ",\"ip\":\"192.0.2." + std::to_string(c % 250) +
                                        "\",\"action\":\"unblock\"},"
                                        "{\"id\":1,\"ip\":\"1.2.3.4; ls\",\"action\":\"unblock\"},"
                                        "{\"id\":2,\"ip\":\"x\",\"action\":\"block\"},\"junk\"]}");
            case 1:
                res.status = 204;
                return;
            case 2:
                return json200(res, "{\"pending_unblocks\":[{\"id\":");
            case 3:
                res.status = 301;
                res.set_header("Location", "http://localhost:8080/api/blocklist/pending-unblocks");
                return;
            default:
                return json200(res, "{\"pending_unblocks\":[]}");
        }
    });
    server.Post("/api/blocklist/unblock-confirm",
                [&soak](const httplib::Request&, httplib::Response& res) {
                    res.status = ++soak.confirmations % 2 ? 200 : 500;
                    json200(res, "{}");
                });
    server.Get("/api/agent/list-files",
               [&soak, steady](const httplib::Request&, httplib::Response& res) {
                   long c = soak.cycle();
                   if (!steady && c % 7 == 5)
                       return json200(res, "[1]");  // ends the cycle in the catch-all
                   if (!steady && c % 7 == 6) {
                       res.status = 500;
                       return json200(res, "{}");
                   }
                   soak.changeFiles(c);
                   nlohmann::json tracked = nlohmann::json::object();
                   for (long i = 0; i < soak.options().files; ++i)
                       tracked[soak.path(i)] = sha1Hex(soak.content(i));
                   json200(res, nlohmann::json({{"tracked_files", tracked}}).dump());
               });
    server.Post("/api/agent/get-updates", [&soak, steady](const httplib::Request& req,
                                                          httplib::Response& res) {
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
        if (!steady && ++soak.updates % 9 == 0) return cutBody(res, body);
        json200(res, body);
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--cert")
            o.cert = v;
        else if (a == "--key")
            o.key = v;
        else if (a == "--dir")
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
            std::fprintf(stderr, "soak-server: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.files < 1 || o.sampleEvery < 1) return 2;
    Soak soak(o);

    httplib::SSLServer server(o.cert.c_str(), o.key.c_str());
    install(server, soak);
    // A plain listener where the redirect to http:// points: the agent must never reach it.
    httplib::Server plain;
    plain.Get(".*", [&soak](const httplib::Request&, httplib::Response& res) {
        ++soak.plainRequests;
        res.status = 200;
    });
    if (!server.bind_to_port("127.0.0.1", 443) || !plain.bind_to_port("127.0.0.1", 8080)) {
        std::fprintf(stderr, "soak-server: cannot listen on 127.0.0.1:443 and :8080\n");
        return 1;
    }
    std::thread plainThread([&] { plain.listen_after_bind(); });
    std::thread watcher([&] {
        // Reports what it saw and stops once the script creates <done>.stop (the script bounds
        // its own wait and kills the server if it must).
        const std::string stop = o.done + ".stop";
        while (!std::ifstream(stop).good())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("cycles %ld confirmations %ld updates %ld plain-http-requests %ld\n",
                    soak.cycle(), soak.confirmations.load(), soak.updates.load(),
                    soak.plainRequests.load());
        std::fflush(stdout);
        server.stop();
        plain.stop();
    });
    server.listen_after_bind();
    watcher.join();
    plainThread.join();
    return 0;
}
