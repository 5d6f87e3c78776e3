/*
 * Reads the process-wide settings into one value, writes such a value back, and turns the
 * difference between two of them into readable lines. A test listener captures before each test,
 * compares after it, and restores only when something differs. The guards do the same for one
 * setting: the constructor saves the old value, the destructor puts it back. Guards over the same
 * setting must therefore end in the reverse order of their creation, as nested blocks make them
 * do.
 */
#include "support/process_state.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "conditional_list.h"
#include "connection_cache.h"
#include "log.h"

namespace testing_support {

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// An address would tell the reader nothing, so every function other than the two constants gets
// the same words.
std::string handlerName(void (*handler)(int)) {
    if (handler == SIG_DFL) return "default";
    if (handler == SIG_IGN) return "ignored";
    return "a handler";
}

// Sets PATH to path, or unsets it when there was none.
void putPath(bool has, const std::string& path) {
    // When has is false, path is ignored: an unset PATH and an empty one are different states.
    if (has) {
        setenv("PATH", path.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
}

}  // namespace

ProcessState captureProcessState() {
    ProcessState state;
    struct sigaction action {};
    // With a null new action, sigaction only reports the current one.
    sigaction(SIGPIPE, nullptr, &action);
    state.sigpipe = action.sa_handler;
    const char* path = getenv("PATH");
    state.hasPath = path != nullptr;
    state.path = path ? path : "";
    state.logFile = logFilePath;
    state.httpsProxy = httpsProxy();
    state.reuseConnections = connectionReuse();
    state.conditionalList = conditionalList();
    char cwd[4096];
    // A failed getcwd leaves an empty string, which restoreProcessState takes as nowhere to return
    // to.
    state.workingDirectory = getcwd(cwd, sizeof cwd) ? cwd : "";
    return state;
}

std::vector<std::string> processStateChanges(const ProcessState& before, const ProcessState& now) {
    std::vector<std::string> changes;
    if (before.sigpipe != now.sigpipe) {
        changes.push_back("SIGPIPE: " + handlerName(before.sigpipe) + " became " +
                          handlerName(now.sigpipe));
    }
    // Both fields count: unset and empty each store "" as path and differ in hasPath alone, giving
    // "PATH: unset became ''".
    if (before.hasPath != now.hasPath || before.path != now.path) {
        changes.push_back("PATH: " + (before.hasPath ? quoted(before.path) : "unset") + " became " +
                          (now.hasPath ? quoted(now.path) : "unset"));
    }
    if (before.logFile != now.logFile) {
        changes.push_back("logFilePath: " + quoted(before.logFile) + " became " +
                          quoted(now.logFile));
    }
    if (before.workingDirectory != now.workingDirectory) {
        changes.push_back("working directory: " + quoted(before.workingDirectory) + " became " +
                          quoted(now.workingDirectory));
    }
    // The same text decides whether there is a change and fills the message, so a reported line
    // shows two different sides.
    auto proxyText = [](const std::optional<HttpsProxy>& proxy) {
        return proxy ? quoted(proxy->user + "@" + proxyName(*proxy)) : std::string("none");
    };
    if (proxyText(before.httpsProxy) != proxyText(now.httpsProxy)) {
        changes.push_back("https_proxy: " + proxyText(before.httpsProxy) + " became " +
                          proxyText(now.httpsProxy));
    }
    if (before.reuseConnections != now.reuseConnections) {
        // A bool that differs can only have flipped, so the new value alone tells the change.
        changes.push_back(std::string("reuse_connections: ") +
                          (now.reuseConnections ? "turned on" : "turned off"));
    }
    if (before.conditionalList != now.conditionalList) {
        changes.push_back(std::string("conditional_list: ") +
                          (now.conditionalList ? "turned on" : "turned off"));
    }
    return changes;
}

void restoreProcessState(const ProcessState& state) {
    struct sigaction action {};
    action.sa_handler = state.sigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    putPath(state.hasPath, state.path);
    logFilePath = state.logFile;
    setHttpsProxy(state.httpsProxy);
    setConnectionReuse(state.reuseConnections);
    setConditionalList(state.conditionalList);
    // A failed return is printed and not thrown, so the restore completes either way.
    if (!state.workingDirectory.empty() && chdir(state.workingDirectory.c_str()) != 0) {
        std::perror(("cannot return to " + state.workingDirectory).c_str());
    }
}

ScopedPath::ScopedPath(const std::string& path) {
    const char* old = getenv("PATH");
    had_ = old != nullptr;
    // The text is copied before setenv runs, as changing PATH may invalidate the pointer getenv
    // gave.
    saved_ = old ? old : "";
    setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() { putPath(had_, saved_); }

ScopedLogFile::ScopedLogFile(const std::string& path) : saved_(logFilePath) { logFilePath = path; }

ScopedLogFile::~ScopedLogFile() { logFilePath = saved_; }

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path) {
    char cwd[4096];
    saved_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    // Remembers whether there is a move to undo; after a failed chdir the destructor leaves the
    // directory alone.
    changed_ = chdir(path.c_str()) == 0;
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    if (changed_ && chdir(saved_.c_str()) != 0) std::perror(("cannot return to " + saved_).c_str());
}

ScopedHttpsProxy::ScopedHttpsProxy(const std::string& url) : saved_(httpsProxy()) {
    HttpsProxy proxy;
    std::string problem = parseHttpsProxy(url, proxy);
    // Throwing here skips the destructor, which is fine because the proxy setting has not been
    // touched yet.
    if (!problem.empty()) throw std::invalid_argument("ScopedHttpsProxy: " + problem);
    setHttpsProxy(proxy);
}

ScopedHttpsProxy::~ScopedHttpsProxy() { setHttpsProxy(saved_); }

ScopedServerLoadSettings::ScopedServerLoadSettings(bool reuseConnections, bool conditional)
    : reuse_(connectionReuse()), conditional_(conditionalList()) {
    setConnectionReuse(reuseConnections);
    setConditionalList(conditional);
}

ScopedServerLoadSettings::~ScopedServerLoadSettings() {
    setConnectionReuse(reuse_);
    setConditionalList(conditional_);
}

}  // namespace testing_support
