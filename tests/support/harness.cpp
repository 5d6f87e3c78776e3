#include "support/harness.h"

#include <fcntl.h>
#include <httplib.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

bool enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    close(sock);
    return up;
}

bool enterPrivateVarLib() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/var/lib", "tmpfs", 0, "size=256m,mode=0755") == 0;
}

std::string certPath(const std::string& file) { return std::string(KESTRO_CERT_DIR) + "/" + file; }

TempDir::TempDir() {
    char tmpl[] = "/tmp/kestro-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only files behind; removal as root does not mind.
    fs::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> RecordedRequest::headerValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) values.push_back(value);
    }
    return values;
}

RecordedRequest recordRequest(const httplib::Request& request) {
    RecordedRequest recorded{request.method, request.path, {}, request.body};
    for (const auto& header : request.headers) recorded.headers.insert(header);
    return recorded;
}

void sendCanned(CannedResponse canned, httplib::Response& response) {
    if (canned.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(canned.delayMs));
    response.status = canned.status;
    for (const auto& header : canned.headers) response.set_header(header.first, header.second);
    if (canned.cutBody) {
        auto body = std::make_shared<std::string>(std::move(canned.body));
        response.set_content_provider(body->size(), canned.contentType,
                                      [body](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0)
                                              sink.write(body->data(), body->size() / 2);
                                          return false;  // drop the connection half-way
                                      });
    } else {
        response.set_content(canned.body, canned.contentType.c_str());
    }
}

TestServer::TestServer(const std::string& certName, int port, const std::string& host) {
    if (certName.empty()) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        server_ = std::make_unique<httplib::SSLServer>(certPath(certName + ".pem").c_str(),
                                                       certPath(certName + ".key").c_str());
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        CannedResponse canned;
        canned.status = 404;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(recordRequest(req));
            auto it = responses_.find(req.path);
            if (it != responses_.end()) canned = it->second;
        }
        sendCanned(canned, res);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->set_payload_max_length(64 * 1024 * 1024);
    if (!server_->is_valid() || !server_->bind_to_port(host.c_str(), port)) {
        throw std::runtime_error("test server cannot listen on " + host + ":" +
                                 std::to_string(port) +
                                 " (the tests need a private network namespace, as root)");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    waitUntil([this] { return server_->is_running(); }, 5000);
}

TestServer::~TestServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void TestServer::respond(const std::string& path, const CannedResponse& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_[path] = response;
}

void TestServer::respond(const std::string& path, int status, const std::string& body) {
    CannedResponse response;
    response.status = status;
    response.body = body;
    respond(path, response);
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> TestServer::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests()) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

void TestServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

namespace {

const char kFakeScript[] = R"SH(#!/bin/sh
# Test stand-in for @NAME@: records its arguments, prints canned list output, exits with the
# status set for it.
dir='@DIR@'
printf '%s\n' "@NAME@ $*" >> "$dir/calls.log"
if [ "$1" = ip-list ] && [ "$3" = list ] && [ -f "$dir/list-$5" ]; then
    cat "$dir/list-$5"
fi
if [ -f "$dir/@NAME@.status" ]; then
    exit "$(cat "$dir/@NAME@.status")"
fi
exit 0
)SH";

void installFake(const std::string& dir, const std::string& bin, const std::string& name) {
    std::string script = kFakeScript;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"@NAME@", name}, {"@DIR@", dir}}) {
        for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at)) {
            script.replace(at, from.size(), to);
            at += to.size();
        }
    }
    writeFile(bin + "/" + name, script);
    chmod((bin + "/" + name).c_str(), 0755);
}

}  // namespace

FakeTools::FakeTools(bool withCsf, bool withImunify) : bin_(dir_.file("bin")) {
    fs::create_directory(bin_);
    writeFile(dir_.file("calls.log"), "");
    if (withCsf) installFake(dir_.path(), bin_, "csf");
    if (withImunify) installFake(dir_.path(), bin_, "imunify360-agent");
}

std::vector<std::string> FakeTools::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_.file("calls.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void FakeTools::setExitStatus(const std::string& program, int status) {
    writeFile(dir_.file(program + ".status"), std::to_string(status));
}

void FakeTools::setListOutput(const std::string& purpose, const std::string& output) {
    writeFile(dir_.file("list-" + purpose), output);
}

std::string FakeTools::installOnPath() const {
    std::string path = bin_ + ":/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    return path;
}

std::vector<LogLine> readLog(const std::string& path) {
    std::vector<LogLine> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        // "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message"
        bool stamped = line.size() >= 29 && line[4] == '-' && line[10] == ' ' && line[19] == ',' &&
                       line.compare(23, 3, " - ") == 0;
        size_t sep = stamped ? line.find(" - ", 26) : std::string::npos;
        if (sep == std::string::npos) {
            if (!lines.empty()) lines.back().message += "\n" + line;
            continue;
        }
        lines.push_back({line.substr(26, sep - 26), line.substr(sep + 3)});
    }
    return lines;
}

std::vector<std::string> logEntries(const std::string& path) {
    std::vector<std::string> entries;
    for (const auto& line : readLog(path)) entries.push_back(line.level + " " + line.message);
    return entries;
}

int countMessage(const std::string& path, const std::string& message) {
    int count = 0;
    for (const auto& line : readLog(path)) count += line.message == message;
    return count;
}

void writeConfig(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text;
    for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
    writeFile(path, text);
}

std::string writeAgentConfig(const TempDir& dir, const std::string& token,
                             const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string log = dir.file("agent.log");
    std::vector<std::pair<std::string, std::string>> entries = {{"api_url", "localhost"},
                                                                {"log_file", log}};
    if (!token.empty()) entries.emplace_back("auth_token", token);
    entries.insert(entries.end(), extra.begin(), extra.end());
    writeConfig(dir.file("kestro-agent.conf"), entries);
    return log;
}

namespace {

pid_t spawnAgent(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& outPath, const std::string& errPath) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    std::string bin = KESTRO_AGENT_BIN;
    argv.push_back(bin.data());
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    setpgid(0, 0);
    execv(bin.c_str(), argv.data());
    _exit(127);
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessResult runAgentBinary(const std::vector<std::string>& args, const std::string& cwd,
                             int timeoutMs) {
    TempDir dir;
    pid_t pid = spawnAgent(args, cwd, dir.file("out"), dir.file("err"));
    ProcessResult result;
    int status = 0;
    bool done = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!done) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    result.exitStatus = decodeStatus(status);
    result.out = readFile(dir.file("out"));
    result.err = readFile(dir.file("err"));
    return result;
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& cwd)
    : outPath_(dir_.file("out")), errPath_(dir_.file("err")) {
    pid_ = spawnAgent(args, cwd, outPath_, errPath_);
}

AgentProcess::~AgentProcess() {
    if (pid_ > 0) stop(SIGKILL);
}

bool AgentProcess::alive() const {
    if (pid_ <= 0) return false;
    // Peek without reaping: a finished child stays a zombie until stop() collects it.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

bool AgentProcess::waitForMessage(const std::string& logPath, const std::string& message, int count,
                                  int timeoutMs) const {
    return waitUntil([&] { return countMessage(logPath, message) >= count; }, timeoutMs);
}

ProcessResult AgentProcess::stop(int signal) {
    ProcessResult result;
    if (pid_ > 0) {
        kill(-pid_, signal);
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        result.exitStatus = decodeStatus(status);
        pid_ = -1;
    }
    result.out = readFile(outPath_);
    result.err = readFile(errPath_);
    return result;
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testing_support
