// The cgroup state is the process's: the leaf it moved into and the command cgroups that still
// held a daemon when their command ended. It is decided again in a forked child, which may
// have been moved elsewhere.
#include "command_cgroup.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "file_io.h"

namespace {

// The mount table escapes blanks and backslashes in paths as \ and three octal digits.
std::string unescapeMountPath(const std::string& field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (size_t j = 1; j <= 3; ++j) {
                char c = field[i + j];
                if (c < '0' || c > '7') octal = false;
                value = value * 8 + (c - '0');
            }
            if (octal) {
                path.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        path.push_back(field[i]);
    }
    return path;
}

bool isDelegated(const std::string& dir) {
    for (const char* name : {"trusted.delegate", "user.delegate"}) {
        char value[8];
        ssize_t got = getxattr(dir.c_str(), name, value, sizeof(value));
        if (got == 1 && value[0] == '1') return true;
    }
    return false;
}

bool writable(const std::string& path) {
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Writes text into the cgroup file at path; the errno text when it cannot.
std::string writeCgroupFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return systemError(errno);
    bool wrote = writeAll(fd, text);
    int error = errno;
    close(fd);
    return wrote ? "" : systemError(error);
}

struct CgroupState {
    std::mutex lock;
    pid_t decidedBy = 0;
    std::string base;
    std::string problem;
    bool untold = false;  // a delegated cgroup turned out unusable, and nobody said so yet
    unsigned long nextCommand = 1;
    std::vector<std::string> leftBehind;  // command cgroups that still held processes
};

CgroupState& cgroupState() {
    static CgroupState state;
    return state;
}

// Removes the command cgroups whose daemons have ended since.
void removeEmptied(CgroupState& state) {
    std::vector<std::string> kept;
    for (const std::string& path : state.leftBehind) {
        if (rmdir(path.c_str()) != 0 && errno == EBUSY) kept.push_back(path);
    }
    state.leftBehind.swap(kept);
}

std::string decideBase(std::string& problem, bool& delegated) {
    std::string own = ownCgroupDirectory(problem);
    if (own.empty()) return "";
    // A process that is already in the leaf (a child forked after the move) shares its base.
    if (own.size() > 6 && own.compare(own.size() - 6, 6, "/agent") == 0 &&
        commandCgroupProblem(parentOf(own)).empty()) {
        return parentOf(own);
    }
    delegated = isDelegated(own);
    std::string why = commandCgroupProblem(own);
    if (!why.empty()) {
        problem = own + " " + why;
        return "";
    }
    // cgroup v2 keeps processes in leaves only once controllers are enabled below a cgroup:
    // the agent leaves its own cgroup for a leaf, so that the command cgroups are its siblings.
    std::string leaf = own + "/agent";
    if (mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) {
        problem = "cannot make " + leaf + ": " + systemError(errno);
        return "";
    }
    std::string moved = writeCgroupFile(leaf + "/cgroup.procs", "0");
    if (!moved.empty()) {
        problem = "cannot move the agent into " + leaf + ": " + moved;
        rmdir(leaf.c_str());
        return "";
    }
    return own;
}

}  // namespace

std::string commandCgroupProblem(const std::string& dir) {
    struct statfs fs {};
    if (statfs(dir.c_str(), &fs) != 0) return "cannot be read: " + systemError(errno);
    if (fs.f_type != CGROUP2_SUPER_MAGIC) return "is not in a cgroup v2 hierarchy";
    if (!exists(dir + "/cgroup.events")) return "is the root of the cgroup hierarchy";
    if (!isDelegated(dir)) return "is not delegated to the agent (no Delegate=yes)";
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0) return "cannot be read: " + systemError(errno);
    if (info.st_uid != geteuid()) return "is owned by uid " + std::to_string(info.st_uid);
    for (const char* file : {"cgroup.procs", "cgroup.subtree_control"}) {
        if (!writable(dir + "/" + file)) return std::string("has no writable ") + file;
    }
    if (!exists(dir + "/cgroup.kill")) return "has no cgroup.kill (Linux 5.14 or later)";
    return "";
}

std::string ownCgroupDirectory(std::string& problem) {
    std::optional<std::string> cgroups = readWholeFile("/proc/self/cgroup");
    std::optional<std::string> mounts = readWholeFile("/proc/self/mountinfo");
    if (!cgroups || !mounts) {
        problem = "cannot read /proc/self/cgroup or /proc/self/mountinfo";
        return "";
    }
    std::string own;
    std::istringstream cgroupLines(*cgroups);
    for (std::string line; std::getline(cgroupLines, line);) {
        if (line.compare(0, 3, "0::") == 0) own = line.substr(3);
    }
    if (own.empty() || own[0] != '/') {
        problem = "no cgroup v2 hierarchy";
        return "";
    }
    std::istringstream mountLines(*mounts);
    for (std::string line; std::getline(mountLines, line);) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        root = unescapeMountPath(root);
        point = unescapeMountPath(point);
        if (root == "/") return own == "/" ? point : point + own;
        if (own == root) return point;
        if (own.compare(0, root.size() + 1, root + "/") == 0) {
            return point + own.substr(root.size());
        }
    }
    problem = "no cgroup v2 hierarchy holds the agent's cgroup " + own;
    return "";
}

std::string commandCgroupBase(std::string& problem, bool& tellNow) {
    CgroupState& state = cgroupState();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.decidedBy != getpid()) {
        state.decidedBy = getpid();
        state.problem.clear();
        state.leftBehind.clear();
        bool delegated = false;
        state.base = decideBase(state.problem, delegated);
        state.untold = state.base.empty() && delegated;
    }
    problem = state.problem;
    tellNow = state.untold;
    state.untold = false;
    return state.base;
}

CommandCgroup makeCommandCgroup(const std::string& base, std::string& problem) {
    CgroupState& state = cgroupState();
    std::lock_guard<std::mutex> hold(state.lock);
    removeEmptied(state);
    CommandCgroup made;
    // A cmd-<n> that exists is another run's (or one left behind): the next number is ours.
    for (int tries = 0; tries < 1000; ++tries) {
        std::string path = base + "/cmd-" + std::to_string(state.nextCommand++);
        if (mkdir(path.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            problem = "cannot make " + path + ": " + systemError(errno);
            return made;
        }
        made.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (made.fd < 0) {
            problem = "cannot open " + path + ": " + systemError(errno);
            rmdir(path.c_str());
            return made;
        }
        made.path = path;
        return made;
    }
    problem = "no free cmd-<n> name below " + base;
    return made;
}

void releaseCommandCgroup(CommandCgroup& cgroup) {
    if (cgroup.fd >= 0) close(cgroup.fd);
    cgroup.fd = -1;
    if (cgroup.path.empty()) return;
    if (rmdir(cgroup.path.c_str()) != 0 && errno == EBUSY) {
        CgroupState& state = cgroupState();
        std::lock_guard<std::mutex> hold(state.lock);
        state.leftBehind.push_back(cgroup.path);
    }
    cgroup.path.clear();
}
