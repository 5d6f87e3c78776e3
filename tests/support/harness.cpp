/*
 * Sets up the isolated surroundings the tests run in and drives the agent binary inside them.
 * Namespace calls give the process its own network and system directories, temporary directories
 * hold configuration, logs and fake programs, and the runners start the agent with its output
 * directed to files or a terminal. Tests then check the log, which readLog splits into entries for
 * the counting helpers, or the output collected after the process was reaped. The namespace calls
 * affect the calling thread and what it starts later, so they belong before other threads.
 */
#include "support/harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <openssl/ssl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "file_io.h"
#include "support/child_process.h"

namespace testing_support {

namespace fs = std::filesystem;

bool enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    // The socket must be made after unshare: it belongs to the namespace current at its creation,
    // and its ioctls act on that namespace's "lo".
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting the two bits keeps the others.
    bool up = ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    close(sock);
    return up;
}

bool enterTestNetwork() {
    bool entered = enterPrivateNetwork();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Both variables are set even when the namespace could not be entered. The directory that does
    // not exist keeps the host's certificate directory from adding authorities to the test CA.
    setenv("SSL_CERT_FILE", certPath("ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    return entered;
}

bool enterPrivateSystemDirs() {
    // Making every mount private comes before the tmpfs mounts; under a shared root they would
    // otherwise propagate back to the host. The chain stops at the first failure and undoes
    // nothing, so after false the process may already be in the new namespace.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/var/lib", "tmpfs", 0, "size=256m,mode=0755") == 0 &&
           mount("tmpfs", "/var/log", "tmpfs", 0, "size=16m,mode=0755") == 0 &&
           mount("tmpfs", "/run", "tmpfs", 0, "size=16m,mode=0755") == 0;
}

const char kPrivateBase[] = "/var/lib";

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(const std::string& under) {
    std::string tmpl = under + "/kestro-test-XXXXXX";
    // mkdtemp replaces the six X in place, so tmpl holds the real name afterwards. The directory
    // under must already exist.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + under);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    // Tests may leave read-only files behind; removal as root does not mind.
    fs::remove_all(path_, ec);
}

// A caller cannot tell a missing file from an empty one here.
std::string readFile(const std::string& path) { return readWholeFile(path).value_or(""); }

void writeFile(const std::string& path, const std::string& content) {
    fs::path parent = fs::path(path).parent_path();
    // A bare file name has an empty parent path, for which there is nothing to create.
    if (!parent.empty()) fs::create_directories(parent);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// The csf and imunify360-agent stand-ins; @NAME@ is the program's name.
const char kFirewallFake[] =
    R"SH(# Test stand-in for @NAME@: records its arguments, prints canned list output, exits with the
# status set for it.
printf '%s\n' "@NAME@ $*" >> "$dir/calls.log"
if [ "$1" = ip-list ] && [ "$3" = list ] && [ -f "$dir/list-$5" ]; then
    cat "$dir/list-$5"
fi
if [ -f "$dir/@NAME@.status" ]; then
    exit "$(cat "$dir/@NAME@.status")"
fi
exit 0
)SH";

std::string firewallFake(const std::string& name) {
    std::string script = kFirewallFake;
    const std::string from = "@NAME@";
    for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at)) {
        script.replace(at, from.size(), name);
        // The search resumes behind the inserted name, so the replacement text is not scanned
        // again.
        at += name.size();
    }
    return script;
}

}  // namespace

void makeFakeTool(const std::string& binDir, const std::string& name, const std::string& body) {
    std::string path = binDir + "/" + name;
    writeFile(path, "#!/bin/sh\n" + body);
    if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
}

// bin_ is built from dir_, so dir_ must stay declared before it in the class.
FakeTools::FakeTools(Firewall firewall) : bin_(dir_.file("bin")) {
    fs::create_directory(bin_);
    writeFile(dir_.file("calls.log"), "");
    if (firewall == Firewall::Csf || firewall == Firewall::Both) add("csf", firewallFake("csf"));
    if (firewall == Firewall::Imunify || firewall == Firewall::Both) {
        add("imunify360-agent", firewallFake("imunify360-agent"));
    }
}

void FakeTools::add(const std::string& name, const std::string& body) {
    // The assignment goes ahead of body, so body can use $dir from its first line. The path stands
    // in single quotes and therefore must not contain one.
    makeFakeTool(bin_, name, "dir='" + dir_.path() + "'\n" + body);
}

std::vector<std::string> FakeTools::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_.file("calls.log")));
    // The fakes write one line per call, but an argument with a line break in it spreads over
    // several entries.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void FakeTools::setExitStatus(const std::string& program, int status) {
    // The fake reads this file on each run, so a new status holds from the next call on; without
    // the file it exits with 0.
    writeFile(dir_.file(program + ".status"), std::to_string(status));
}

void FakeTools::setListOutput(const std::string& purpose, const std::string& output) {
    // The fake finds the file by its fifth argument: in "ip-list local list --purpose drop" that
    // is "drop", which selects list-drop.
    writeFile(dir_.file("list-" + purpose), output);
}

std::string FakeTools::installOnPath() {
    std::string path = bin_ + ":/usr/bin:/bin";
    // The old guard must go before the new one is made. Otherwise the new guard would save the
    // fake PATH as the one to restore, and the old guard, destroyed by the assignment, would put
    // the original PATH back over the new one.
    path_.reset();
    path_ = std::make_unique<ScopedPath>(path);
    return path;
}

std::vector<LogLine> readLog(const std::string& path) {
    std::vector<LogLine> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        // "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message"
        bool stamped = line.size() >= 29 && line[4] == '-' && line[10] == ' ' && line[19] == ',' &&
                       line.compare(23, 3, " - ") == 0;
        // The stamp takes 23 characters and its separator 3, so the level starts at 26. With level
        // INFO the next separator is at 30: the level is substr(26, 4) and the message starts at
        // 33. Later " - " sequences stay in the message.
        size_t sep = stamped ? line.find(" - ", 26) : std::string::npos;
        if (sep == std::string::npos) {
            // A line without a stamp continues the entry before it; ahead of the first entry it is
            // dropped.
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
    // The whole message must match, including the joined continuation lines.
    for (const auto& line : readLog(path)) count += line.message == message;
    return count;
}

size_t countEntriesWith(const std::string& path, const std::string& text) {
    size_t count = 0;
    // An entry counts once however often it holds text, and text may span level and message, as in
    // "ERROR cannot".
    for (const auto& entry : logEntries(path)) count += entry.find(text) != std::string::npos;
    return count;
}

void writeConfig(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text;
    for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
    writeFile(path, text);
    // As an operator keeps a file that holds the token; --check-config insists on it.
    chmod(path.c_str(), 0600);
}

std::string writeAgentConfig(const TempDir& dir, const std::string& token,
                             const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string log = dir.file("agent.log");
    std::vector<std::pair<std::string, std::string>> entries = {{"api_url", "localhost"},
                                                                {"log_file", log}};
    if (!token.empty()) entries.emplace_back("auth_token", token);
    // The host's /run/kestro-agent is none of a test's business.
    bool ownStatusFile = false;
    // Only status_file is checked against extra. Another key given there is written as a second
    // line after the default, and the returned log path stays agent.log whatever extra says.
    for (const auto& entry : extra) ownStatusFile = ownStatusFile || entry.first == "status_file";
    if (!ownStatusFile) entries.emplace_back("status_file", dir.file("status.json"));
    entries.insert(entries.end(), extra.begin(), extra.end());
    writeConfig(dir.file("kestro-agent.conf"), entries);
    return log;
}

ProcessResult runAgentBinary(const std::vector<std::string>& args, const std::string& cwd,
                             int timeoutMs) {
    // Output goes to files, so a talkative agent cannot block on a full pipe while this side only
    // waits. They are read before dir removes them.
    TempDir dir;
    pid_t pid = startProcess(KESTRO_AGENT_BIN, args, cwd, dir.file("out"), dir.file("err"));
    ProcessResult result;
    result.exitStatus = waitOrKill(pid, timeoutMs);
    result.out = readFile(dir.file("out"));
    result.err = readFile(dir.file("err"));
    return result;
}

ProcessResult runAgentOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                                 int timeoutMs) {
    TempDir dir;
    int terminal = -1;
    int side = -1;
    char name[256];
    struct termios raw {};
    cfmakeraw(&raw);
    if (openpty(&terminal, &side, name, &raw, nullptr) != 0) {
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    // The agent opens the terminal by its name as its standard error; this side stays open
    // too, so that what it wrote can still be read after it has ended.
    pid_t pid = startProcess(KESTRO_AGENT_BIN, args, cwd, dir.file("out"), name);
    ProcessResult result;
    result.exitStatus = waitOrKill(pid, timeoutMs);
    result.out = readFile(dir.file("out"));
    // Because side is still open, reading an emptied terminal would block; non-blocking mode makes
    // that read fail and ends the loop.
    fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) {
        result.err.append(buffer, static_cast<size_t>(got));
    }
    close(side);
    close(terminal);
    return result;
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& cwd)
    : outPath_(dir_.file("out")), errPath_(dir_.file("err")) {
    pid_ = startProcess(KESTRO_AGENT_BIN, args, cwd, outPath_, errPath_);
}

AgentProcess::~AgentProcess() {
    // After an explicit stop() pid_ is -1 and nothing is signalled again.
    if (pid_ > 0) stop(SIGKILL);
}

bool AgentProcess::alive() const {
    if (pid_ <= 0) return false;
    // Peek without reaping: a finished child stays a zombie until stop() collects it.
    siginfo_t info{};
    // waitid also succeeds when the child has not ended; si_pid then stays 0, which is what tells
    // the two cases apart.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

bool AgentProcess::waitForMessage(const std::string& logPath, const std::string& message, int count,
                                  int timeoutMs) const {
    return waitUntil([&] { return countMessage(logPath, message) >= count; }, timeoutMs);
}

ProcessResult AgentProcess::stop(int signal) {
    ProcessResult result;
    // The check matters beyond saving work: with pid_ at -1, kill(pid_) would signal every process
    // this one may signal. A second stop() only rereads the output and leaves exitStatus at -1.
    if (pid_ > 0) {
        // The negative number addresses the process group the agent leads, if it leads one, and so
        // reaches its children; the next call addresses the agent itself.
        kill(-pid_, signal);
        kill(pid_, signal);
        int status = 0;
        // This wait has no time limit, so the signal must be one that ends the agent.
        waitpid(pid_, &status, 0);
        result.exitStatus = exitStatusOf(status);
        pid_ = -1;
    }
    result.out = readFile(outPath_);
    result.err = readFile(errPath_);
    return result;
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // cond is tested before the deadline, so it runs at least once even with a timeout of 0, and
    // once more after the last sleep.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testing_support
