#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_cgroup.h"
#include "file_io.h"
#include "support/harness.h"

namespace testing_support {

pid_t startProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const std::string& outPath, const std::string& errPath) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // A test process that dies (a crash, a signal) must not leave a child holding port 443 in
    // a namespace nobody can reach any more.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent pid shows that
    // it died before that.
    if (getppid() != parent) _exit(127);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The group id becomes the child's pid, which lets waitOrKill reach its descendants through
    // kill(-pid).
    setpgid(0, 0);
    execv(program.c_str(), argv.data());
    _exit(127);
}

int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

int waitOrKill(pid_t pid, int timeoutMs) {
    int status = 0;
    bool done = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!done) {
        kill(-pid, SIGKILL);
        // Reaches the child even if it has not got to setpgid yet, when no group has its pid.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return exitStatusOf(status);
}

namespace {

// The end of a forked child: body's result as its exit status, 99 when body threw (nothing of
// the parent's stack may unwind in the child).
[[noreturn]] void exitWith(const std::function<int()>& body) {
    int code = 99;
    try {
        code = body();
    } catch (...) {
    }
    _exit(code);
}

}  // namespace

int runInChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) exitWith(body);
    int status = 0;
    waitpid(pid, &status, 0);
    return exitStatusOf(status);
}

namespace {

// The stat line's fields after the command name: state first, num_threads the 18th.
std::vector<std::string> statFieldsOf(const std::string& stat) {
    std::vector<std::string> fields;
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return fields;
    size_t at = paren + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

bool zombieOnly(const std::string& stat) {
    std::vector<std::string> fields = statFieldsOf(stat);
    if (fields.size() < 18) return false;
    return (fields[0] == "Z" || fields[0] == "X") && std::atoi(fields[17].c_str()) <= 1;
}

}  // namespace

bool processEnded(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || zombieOnly(stat);
}

int runInPidNamespace(const std::function<int()>& body, int timeoutMs) {
    pid_t outer = fork();
    if (outer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(98);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(98);
        pid_t first = fork();
        if (first == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                _exit(97);
            }
            exitWith(body);
        }
        int status = 0;
        while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(exitStatusOf(status));
    }
    int status = 0;
    if (waitUntil([&] { return waitpid(outer, &status, WNOHANG) == outer; }, timeoutMs)) {
        return exitStatusOf(status);
    }
    kill(outer, SIGKILL);
    waitpid(outer, &status, 0);
    return -1;
}

int livingProcessesBesidesSelf() {
    int living = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(proc)) {
        std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (name == self) continue;
        std::string stat = readFile("/proc/" + name + "/stat");
        if (!stat.empty() && !zombieOnly(stat)) ++living;
    }
    closedir(proc);
    return living;
}

TestCgroup::TestCgroup(bool delegated) {
    std::string own = ownCgroupDirectory(why);
    if (own.empty()) return;
    static int made = 0;
    std::string dir =
        own + "/kestro-test-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    if (mkdir(dir.c_str(), 0755) != 0) {
        why = "cannot make a cgroup below " + own + ": " + systemError(errno);
        return;
    }
    if (delegated && setxattr(dir.c_str(), "trusted.delegate", "1", 1, 0) != 0) {
        why = "cannot mark " + dir + " as delegated: " + systemError(errno);
        rmdir(dir.c_str());
        return;
    }
    path = dir;
}

bool TestCgroup::enter() const {
    int fd = open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool moved = write(fd, "0", 1) == 1;
    close(fd);
    return moved;
}

namespace {

// Removes dir and every cgroup below it, deepest first, once each is empty.
void removeCgroupTree(const std::string& dir) {
    if (DIR* listing = opendir(dir.c_str())) {
        std::vector<std::string> below;
        while (dirent* entry = readdir(listing)) {
            std::string name = entry->d_name;
            // cgroupfs reports no d_type.
            struct stat info {};
            if (name != "." && name != ".." && stat((dir + "/" + name).c_str(), &info) == 0 &&
                S_ISDIR(info.st_mode)) {
                below.push_back(name);
            }
        }
        closedir(listing);
        for (const std::string& name : below) removeCgroupTree(dir + "/" + name);
    }
    waitUntil([&] { return rmdir(dir.c_str()) == 0 || errno != EBUSY; }, 5000);
}

}  // namespace

TestCgroup::~TestCgroup() {
    if (path.empty()) return;
    int fd = open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t ignored = write(fd, "1", 1);
        (void)ignored;
        close(fd);
    }
    removeCgroupTree(path);
}

}  // namespace testing_support
