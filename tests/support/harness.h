// What the tests, the benchmark and the soak server share (the kestro_test_support library):
// temporary directories, whole-file helpers, fake programs on PATH, a log reader and a runner
// for the real agent binary. It brings in the test server (support/test_server.h), the guards
// of process-wide state (support/process_state.h) and the child processes
// (support/child_process.h).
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

#include "support/child_process.h"
#include "support/process_state.h"
#include "support/test_server.h"

namespace testing_support {

// Moves this process into a new network namespace with only the loopback interface, up;
// false when that is not allowed (not root). Servers can then hold 127.0.0.1:443.
bool enterPrivateNetwork();

// Moves this process into a new mount namespace with an empty tmpfs on /var/lib, on /run (the
// default status file) and on /var/log (where the agent logs before it has read its
// configuration); false when that is not allowed.
bool enterPrivateSystemDirs();

// What a process that runs the agent against the test servers needs: a private network, and
// the test CA as the only trusted authority (SSL_CERT_FILE, which its children inherit).
// False when the network namespace cannot be entered (not root).
bool enterTestNetwork();

// A directory under /tmp removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    // Made under the directory under instead of /tmp (kPrivateBase: every directory above it is
    // root's and writable by nobody else, as the backup store's must be).
    explicit TempDir(const std::string& under);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path()/name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The private tmpfs of the test entry (enterPrivateSystemDirs): no directory from / down to it
// is writable by anyone but root, unlike /tmp.
extern const char kPrivateBase[];

// The file's content; "" for a missing or unreadable file.
std::string readFile(const std::string& path);
// Replaces the file's content, making missing parent directories; throws when it cannot.
void writeFile(const std::string& path, const std::string& content);

// Writes binDir/name, an executable shell script: "#!/bin/sh", then body.
void makeFakeTool(const std::string& binDir, const std::string& name, const std::string& body);

// Which firewall programs a FakeTools provides.
enum class Firewall { None, Csf, Imunify, Both };

// Stand-in programs in a bin directory of their own. The csf and imunify360-agent fakes record
// their arguments as one line "<program> <args>" in calls(), print the content of the "list
// output" set for a purpose on "ip-list local list --purpose <p>", and exit with the status set
// for them; add() puts any other program there.
class FakeTools {
  public:
    // With the firewall programs named.
    explicit FakeTools(Firewall firewall = Firewall::None);
    // Adds (or replaces) the program name running body, with $dir set to the fakes' directory,
    // where the script may leave files for the test (see file()).
    void add(const std::string& name, const std::string& body);
    // A file in the fakes' directory, e.g. one an added script writes through "$dir/<name>".
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Lines "<program> <arguments>" in call order.
    std::vector<std::string> calls() const;
    // Exit status of every later call of the program ("csf" or "imunify360-agent").
    void setExitStatus(const std::string& program, int status);
    // What "imunify360-agent ip-list local list --purpose <purpose> ..." prints.
    void setListOutput(const std::string& purpose, const std::string& output);
    // Puts the fake bin directory first on PATH (keeping /usr/bin:/bin for sh and grep) for
    // this process and the ones it starts, until the object goes. Returns the new PATH.
    std::string installOnPath();
    const std::string& binDir() const { return bin_; }

  private:
    TempDir dir_;
    std::string bin_;
    std::unique_ptr<ScopedPath> path_;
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
// How many "LEVEL message" entries of the log at path hold text anywhere.
size_t countEntriesWith(const std::string& path, const std::string& text);

// Writes a configuration file of key=value lines, mode 0600.
void writeConfig(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& entries);

// Writes <dir>/kestro-agent.conf (0600) as the tests' agents use it: api_url localhost, the
// token (left out when empty), log_file <dir>/agent.log, status_file <dir>/status.json unless
// extra names one, then the extra entries. Returns the log path.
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

// runAgentBinary with standard error on a terminal (a pseudo-terminal in raw mode, so that
// line ends arrive as written): err is what appeared on it. The terminal is read once the
// agent has ended, so it suits a few kilobytes of errors, not a long debug run.
ProcessResult runAgentOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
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
