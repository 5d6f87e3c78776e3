// The process-wide state a test may change and must give back: the SIGPIPE disposition, PATH,
// the log path, the working directory and the https_proxy. Scoped guards change one of them for
// a block; a snapshot lets the test entry point catch a test that forgot to. The command limits,
// managed_paths and the backup settings are no such state: the tests pass them as values.
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "proxy.h"

namespace testing_support {

// The state as it is at one moment.
struct ProcessState {
    void (*sigpipe)(int) = SIG_DFL;
    bool hasPath = false;
    std::string path;
    std::string logFile;
    std::string workingDirectory;
    std::optional<HttpsProxy> httpsProxy;
    bool reuseConnections = false;
    bool conditionalList = false;
};

// The state now.
ProcessState captureProcessState();
// One line per member that differs, e.g. "PATH: '/usr/bin' became '/tmp/x:/usr/bin'".
std::vector<std::string> processStateChanges(const ProcessState& before, const ProcessState& now);
// Puts every member of state back.
void restoreProcessState(const ProcessState& state);

// Sets PATH for the guard's life and puts the one it found back afterwards.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& path);
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

  private:
    bool had_ = false;
    std::string saved_;
};

// Points the agent's log (logFilePath) at path for the guard's life.
class ScopedLogFile {
  public:
    explicit ScopedLogFile(const std::string& path);
    ~ScopedLogFile();
    ScopedLogFile(const ScopedLogFile&) = delete;
    ScopedLogFile& operator=(const ScopedLogFile&) = delete;

  private:
    std::string saved_;
};

// Changes the working directory for the guard's life.
class ScopedWorkingDirectory {
  public:
    explicit ScopedWorkingDirectory(const std::string& path);
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
    // False when the change failed.
    bool changed() const { return changed_; }

  private:
    std::string saved_;
    bool changed_ = false;
};

// Sends every request through the proxy at url for the guard's life, then sends directly again.
class ScopedHttpsProxy {
  public:
    explicit ScopedHttpsProxy(const std::string& url);
    ~ScopedHttpsProxy();
    ScopedHttpsProxy(const ScopedHttpsProxy&) = delete;
    ScopedHttpsProxy& operator=(const ScopedHttpsProxy&) = delete;

  private:
    std::optional<HttpsProxy> saved_;
};

// Sets reuse_connections and conditional_list for the guard's life; both start and end with
// nothing kept.
class ScopedServerLoadSettings {
  public:
    ScopedServerLoadSettings(bool reuseConnections, bool conditionalList);
    ~ScopedServerLoadSettings();
    ScopedServerLoadSettings(const ScopedServerLoadSettings&) = delete;
    ScopedServerLoadSettings& operator=(const ScopedServerLoadSettings&) = delete;

  private:
    bool reuse_;
    bool conditional_;
};

}  // namespace testing_support
