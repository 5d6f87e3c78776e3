// Path resolution for the files the agent writes as root: name by name from descriptors it
// holds, a symbolic link followed only as far as its owner could go, and the managed_paths
// limit checked against where a path really leads.
#include "path_resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

#include "file_io.h"

const char kNotRegularFile[] = "not a regular file";

namespace {

// The kernel's own limit on symbolic links followed while resolving one path.
const int kMaxLinkHops = 40;

// One step of resolving a path: a name to look up in the current directory, or the check, once
// a symbolic link's own path has been resolved, that what it led to belongs to the link's
// owner.
struct PathStep {
    std::string name;
    bool ownerCheck = false;
    uid_t linkOwner = 0;
};

// Puts the steps of path in front of the ones left. A trailing slash asks for a directory.
void prependSteps(std::deque<PathStep>& steps, const std::string& path) {
    std::vector<PathStep> added;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) added.push_back({path.substr(start, slash - start)});
        start = slash + 1;
    }
    if (!path.empty() && path.back() == '/') added.push_back({"."});
    steps.insert(steps.begin(), added.begin(), added.end());
}

uid_t ownerOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The rest of the steps as names, "." and ".." taken as written, after a failed look-up.
void appendUnresolved(std::vector<std::string>& location, const std::deque<PathStep>& steps) {
    for (const PathStep& step : steps) {
        if (step.ownerCheck || step.name == ".") continue;
        if (step.name != "..") {
            location.push_back(step.name);
        } else if (!location.empty()) {
            location.pop_back();
        }
    }
}

}  // namespace

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

HeldFd::~HeldFd() {
    if (fd >= 0) close(fd);
}

void releaseResolved(ResolvedPath& resolved) {
    if (!resolved.borrowed) closeFd(resolved.directory);
    resolved.directory = -1;
    resolved.borrowed = false;
    resolved.shared.reset();
}

// Resolves path the way the kernel would, but a symbolic link is followed only when root owns
// it or its owner also owns what it leads to (the file, or for a file still to be made, the
// directory that gets it): a local user's link must not lead a write by root into a file they
// could not write themselves. Every name is looked up without following it, in a directory
// held open; a link's owner and text come from one descriptor of it (O_PATH | O_NOFOLLOW), and
// so does a directory walked into, so nothing can be swapped between the check and the use.
// A directory is wanted, or a regular file (possibly still missing).
// False with the reason when the path leads nowhere that may be written. A relative path starts
// in start (a directory descriptor, borrowed, with its key, its location and the links followed
// to it) or, when start is -1, in the working directory.
namespace {

// The text of a location, for a reason.
std::string locationText(const std::vector<std::string>& location) {
    std::string text;
    for (const std::string& name : location) text += "/" + name;
    return text.empty() ? "/" : text;
}

// Why a directory that a walk under TrustRules::trustedDirectories passes may not be trusted;
// "" when it may: someone else who can write it could swap what lies below.
std::string directoryProblem(const struct stat& st, const std::vector<std::string>& location) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return locationText(location) + " is owned by uid " + std::to_string(st.st_uid) +
               ", not root";
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return locationText(location) + " is writable by group or others (mode " + mode + ")";
    }
    return "";
}

bool walkPath(int start, const DirectoryKey& startKey,
              const std::vector<std::string>& startLocation, int startHops, const std::string& path,
              bool wantDirectory, const TrustRules& rules, ResolvedPath& out, std::string& reason) {
    out = ResolvedPath();
    if (!isUsablePath(path)) {
        reason = systemError(EINVAL);
        out.cause = EINVAL;
        return false;
    }
    std::deque<PathStep> steps;
    prependSteps(steps, path);
    int current = -1;
    bool keyKnown = false;  // out.key is current's
    int hops = 0;
    if (path[0] != '/' && start >= 0) {
        current = start;
        out.borrowed = true;
        out.location = startLocation;
        out.key = startKey;
        keyKnown = true;
        hops = startHops;
    } else {
        current = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (current < 0) {
        out.cause = errno;
        reason = systemError(errno);
        return false;
    }
    // The owner of the last file or directory reached: what a link's check compares with once
    // the link's own path has been walked, which always reaches something first.
    uid_t reached = static_cast<uid_t>(-1);
    size_t namesLeft = 0;
    for (const PathStep& step : steps) namesLeft += !step.ownerCheck;
    bool found = false;

    // The descriptor walked from is closed when the walk moves on, unless it is start's.
    auto leave = [&] {
        if (!out.borrowed) close(current);
        out.borrowed = false;
        current = -1;
    };
    auto fail = [&](const std::string& why, const PathStep* at) {
        reason = why;
        out.cause = 0;
        if (at && at->name != "." && at->name != "..") out.location.push_back(at->name);
        appendUnresolved(out.location, steps);
        leave();
        return false;
    };
    auto failErrno = [&](int cause, const PathStep* at) {
        fail(systemError(cause), at);
        out.cause = cause;
        return false;
    };
    // Under trustedDirectories, every directory the walk stands in is judged as it is reached.
    auto distrusted = [&](const struct stat* seen) {
        if (!rules.trustedDirectories) return false;
        struct stat st {};
        if (seen) {
            st = *seen;
        } else if (fstat(current, &st) != 0) {
            return failErrno(errno, nullptr), true;
        }
        std::string problem = directoryProblem(st, out.location);
        if (problem.empty()) return false;
        return fail(problem, nullptr), true;
    };
    if (distrusted(nullptr)) return false;

    while (!steps.empty()) {
        PathStep step = std::move(steps.front());
        steps.pop_front();
        if (step.ownerCheck) {
            if (step.linkOwner != 0 && (rules.rootLinksOnly || step.linkOwner != reached)) {
                return fail("refusing to follow a symbolic link owned by uid " +
                                std::to_string(step.linkOwner),
                            nullptr);
            }
            continue;
        }
        bool last = --namesLeft == 0;
        if (step.name == "." || step.name == "..") {
            if (step.name == "..") {
                int up = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (up < 0) return failErrno(errno, nullptr);
                leave();
                current = up;
                keyKnown = false;
                if (!out.location.empty()) out.location.pop_back();
                if (distrusted(nullptr)) return false;
            }
            reached = ownerOf(current);
            if (last && !wantDirectory) return failErrno(EISDIR, nullptr);
            continue;
        }
        // A regular file or a missing one is taken as this says; a link and a directory are
        // opened, and what is used of them comes from that descriptor.
        struct stat st {};
        if (fstatat(current, step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last && !wantDirectory) {
                out.name = step.name;
                out.location.push_back(step.name);
                if (!steps.empty()) reached = ownerOf(current);
                found = true;
                continue;
            }
            return failErrno(errno, &step);
        }
        int fd = -1;
        if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
            fd = openat(current, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return failErrno(errno, &step);
            if (fstat(fd, &st) != 0) {
                int error = errno;
                close(fd);
                return failErrno(error, &step);
            }
        }
        if (S_ISLNK(st.st_mode)) {
            if (rules.rootLinksOnly && st.st_uid != 0) {
                close(fd);
                return fail(
                    "refusing to follow a symbolic link owned by uid " + std::to_string(st.st_uid),
                    &step);
            }
            if (++hops > kMaxLinkHops) {
                close(fd);
                return failErrno(ELOOP, &step);
            }
            // With an empty name, readlinkat reads the link the descriptor itself is.
            std::string text(PATH_MAX, '\0');
            ssize_t length = readlinkat(fd, "", text.data(), text.size());
            int error = errno;
            close(fd);
            if (length < 0) return failErrno(error, &step);
            if (length == 0) return failErrno(ENOENT, &step);
            if (static_cast<size_t>(length) >= text.size()) {
                return failErrno(ENAMETOOLONG, &step);
            }
            text.resize(static_cast<size_t>(length));
            if (text[0] == '/') {
                int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return failErrno(errno, &step);
                leave();
                current = root;
                keyKnown = false;
                reached = ownerOf(current);
                out.location.clear();
                if (distrusted(nullptr)) return false;
            }
            PathStep check;
            check.ownerCheck = true;
            check.linkOwner = st.st_uid;
            steps.push_front(check);
            size_t before = steps.size();
            prependSteps(steps, text);
            namesLeft += steps.size() - before;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            leave();
            current = fd;
            out.key = {st.st_dev, st.st_ino};
            keyKnown = true;
            out.location.push_back(step.name);
            reached = st.st_uid;
            if (distrusted(&st)) return false;
            if (last && !wantDirectory) return failErrno(EISDIR, nullptr);
            continue;
        }
        if (fd >= 0) close(fd);  // no link and no directory any more: swapped meanwhile
        if (fd >= 0 || !last || wantDirectory) return failErrno(ENOTDIR, &step);
        if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile, &step);
        out.name = step.name;
        out.location.push_back(step.name);
        out.exists = true;
        out.old = st;
        reached = st.st_uid;
        found = true;
    }
    if (!found && !wantDirectory) return failErrno(EISDIR, nullptr);
    struct stat st {};
    if (!keyKnown) {
        if (fstat(current, &st) != 0) return failErrno(errno, nullptr);
        out.key = {st.st_dev, st.st_ino};
    }
    out.directory = current;
    out.hops = hops;
    return true;
}

}  // namespace

bool resolveFrom(int start, const DirectoryKey& startKey,
                 const std::vector<std::string>& startLocation, int startHops,
                 const std::string& path, bool wantDirectory, ResolvedPath& out,
                 std::string& reason) {
    return walkPath(start, startKey, startLocation, startHops, path, wantDirectory, {}, out,
                    reason);
}

bool resolveTrusted(const std::string& path, bool wantDirectory, const TrustRules& rules,
                    ResolvedPath& out, std::string& reason) {
    return walkPath(-1, {}, {}, 0, path, wantDirectory, rules, out, reason);
}

int openThroughRootLinks(const std::string& path, int flags, mode_t mode, std::string& refusal) {
    refusal.clear();
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!isUsablePath(path) || name.empty()) {
        errno = isUsablePath(path) ? EISDIR : EINVAL;
        return -1;
    }
    ResolvedPath directory;
    std::string reason;
    if (!resolveTrusted(parent, true, {true, false}, directory, reason)) {
        if (directory.cause == 0) refusal = reason;
        errno = directory.cause;
        return -1;
    }
    int fd = openat(directory.directory, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int cause = errno;
    releaseResolved(directory);
    errno = cause;
    return fd;
}

bool resolvePath(const std::string& path, bool wantDirectory, ResolvedPath& out,
                 std::string& reason) {
    return resolveFrom(-1, {}, {}, 0, path, wantDirectory, out, reason);
}

// resolvePath for a target file, its directory taken from parent when the path names the same
// one as the entry before (the same result: a path's links are checked in order, its
// directory's before its last name's).
bool resolveTarget(const std::string& path, ParentDirectory& parent, ResolvedPath& out,
                   std::string& reason) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !isUsablePath(path)) {
        return resolvePath(path, false, out, reason);
    }
    std::string text = path.substr(0, slash);
    if (!parent.fd || parent.text != text) {
        parent.fd.reset();
        ResolvedPath directory;
        if (!resolvePath(text.empty() ? "/" : text, true, directory, reason)) {
            // The whole path again, for the reason and the location as far as it goes.
            return resolvePath(path, false, out, reason);
        }
        parent.text = text;
        parent.fd = std::make_shared<HeldFd>(directory.directory);
        parent.key = directory.key;
        parent.location = std::move(directory.location);
        parent.hops = directory.hops;
    }
    bool resolved = resolveFrom(parent.fd->fd, parent.key, parent.location, parent.hops, name,
                                false, out, reason);
    if (out.borrowed) out.shared = parent.fd;
    return resolved;
}

namespace {

bool hasDotDotSegment(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
        start = slash + 1;
    }
    return false;
}

bool isUnderManagedDirectory(const std::vector<std::string>& location,
                             const std::vector<std::vector<std::string>>& directories) {
    for (const auto& directory : directories) {
        if (directory.size() < location.size() &&
            std::equal(directory.begin(), directory.end(), location.begin())) {
            return true;
        }
    }
    return false;
}

}  // namespace

ManagedDirectories resolveManagedDirectories(const std::vector<std::string>& managedPaths) {
    ManagedDirectories managed;
    managed.limited = !managedPaths.empty();
    // Resolved as targets are (the same rule for links); one that does not resolve holds
    // nothing that could be written, and a relative one matches nothing.
    for (const std::string& entry : managedPaths) {
        if (entry[0] != '/') continue;
        ResolvedPath directory;
        std::string reason;
        if (!resolvePath(entry, true, directory, reason)) continue;
        closeFd(directory.directory);
        managed.locations.push_back(directory.location);
    }
    return managed;
}

bool liesOutsideManagedPaths(const std::string& path, const ResolvedPath& target,
                             const ManagedDirectories& managed) {
    return managed.limited && (path.empty() || path[0] != '/' || hasDotDotSegment(path) ||
                               !isUnderManagedDirectory(target.location, managed.locations));
}

int openResolvedFile(const ResolvedPath& target) {
    if (!target.exists || target.directory < 0) {
        errno = ENOENT;
        return -1;
    }
    // No link is followed and no FIFO waited on; what opens must be the file the walk found.
    int fd = openat(target.directory, target.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != target.old.st_dev ||
        st.st_ino != target.old.st_ino) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}
