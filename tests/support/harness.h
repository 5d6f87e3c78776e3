// What the tests share: a TLS management server that answers what a test sets and records
// every request, fake csf and imunify360-agent programs, temporary directories, a log reader
// and a runner for the real agent binary.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testing_support {

// Moves this process into a new network namespace with only the loopback interface, up;
// false when that is not allowed (not root). Servers can then hold 127.0.0.1:443.
bool enterPrivateNetwork();

// Moves this process into a new mount namespace with an empty tmpfs on /var/lib; false when
// that is not allowed.
bool enterPrivateVarLib();

// Path of a generated test certificate file, e.g. certPath("localhost.pem"), certPath("ca.pem").
std::string certPath(const std::string& file);

// A directory under /tmp removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path()/name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Whole-file helpers; readFile returns "" for a missing file.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// One request as the server saw it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    // Every value of the header (name compared case-insensitively), in arrival order.
    std::vector<std::string> headerValues(const std::string& name) const;
};

// What the server answers on one path.
struct CannedResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "/x"}
    int delayMs = 0;
    // Announce the whole body but close the connection after its first half.
    bool cutBody = false;
};

// The request as the tests look at it.
RecordedRequest recordRequest(const httplib::Request& request);

// Answers with canned: its delay, status, headers and body, or half the body and then a
// dropped connection.
void sendCanned(CannedResponse canned, httplib::Response& response);

// A management server on host:port. With a certificate name ("localhost", "other", "sancn",
// "selfsigned") it speaks TLS with that certificate; with an empty name it speaks plain HTTP.
// Unset paths answer 404.
class TestServer {
  public:
    explicit TestServer(const std::string& certName = "localhost", int port = 443,
                        const std::string& host = "127.0.0.1");
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Sets the answer for a path (any method).
    void respond(const std::string& path, const CannedResponse& response);
    // Shorthand: status and JSON body.
    void respond(const std::string& path, int status, const std::string& body);
    // Every request received so far, in order.
    std::vector<RecordedRequest> requests() const;
    // The requests received for one path.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clearRequests();

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, CannedResponse> responses_;
    std::vector<RecordedRequest> requests_;
};

// Fake csf and imunify360-agent in a bin directory of their own. Each records its arguments
// as one line "<program> <args>" in calls(), prints the content of the "list output" set for
// a purpose on "ip-list local list --purpose <p>", and exits with the status set for it.
class FakeTools {
  public:
    // Which of the two programs exist.
    FakeTools(bool withCsf, bool withImunify);
    // Lines "<program> <arguments>" in call order.
    std::vector<std::string> calls() const;
    // Exit status of every later call of the program ("csf" or "imunify360-agent").
    void setExitStatus(const std::string& program, int status);
    // What "imunify360-agent ip-list local list --purpose <purpose> ..." prints.
    void setListOutput(const std::string& purpose, const std::string& output);
    // Prepends the fake bin directory to PATH (keeping /usr/bin:/bin for sh and grep) for
    // this process and the ones it starts. Returns the new PATH.
    std::string installOnPath() const;
    const std::string& binDir() const { return bin_; }

  private:
    TempDir dir_;
    std::string bin_;
};

// One parsed log line.
struct LogLine {
    std::string level;
    std::string message;  // continuation lines of a multi-line message joined with "\n"
};

// Parses a log file ("" or missing gives none).
std::vector<LogLine> readLog(const std::string& path);
// "LEVEL message" for each line, handy for comparing sequences.
std::vector<std::string> logEntries(const std::string& path);
// How many lines have exactly this message.
int countMessage(const std::string& path, const std::string& message);

// Writes a configuration file of key=value lines.
void writeConfig(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& entries);

// Writes <dir>/kestro-agent.conf as the tests' agents use it: api_url localhost, the token
// (left out when empty), log_file <dir>/agent.log, then the extra entries. Returns the log path.
std::string writeAgentConfig(const TempDir& dir, const std::string& token,
                             const std::vector<std::pair<std::string, std::string>>& extra = {});

// The outcome of running the agent binary.
struct ProcessResult {
    int exitStatus = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the real agent binary with args in cwd and waits (killing it after timeoutMs).
ProcessResult runAgentBinary(const std::vector<std::string>& args, const std::string& cwd,
                             int timeoutMs = 60000);

// The agent binary running in the background (service mode); killed when the object goes.
class AgentProcess {
  public:
    AgentProcess(const std::vector<std::string>& args, const std::string& cwd);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    pid_t pid() const { return pid_; }
    bool alive() const;
    // Waits until the log at logPath holds at least count lines with message; false on timeout.
    bool waitForMessage(const std::string& logPath, const std::string& message, int count,
                        int timeoutMs = 20000) const;
    // Sends SIGTERM (or the given signal) and reaps the process; returns what it printed.
    ProcessResult stop(int signal = 15);

  private:
    TempDir dir_;  // first: the paths below live in it
    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
};

// Polls cond every 10 ms until it holds or timeoutMs passes.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 10000);

}  // namespace testing_support
