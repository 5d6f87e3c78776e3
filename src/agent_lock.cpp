#include "agent_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_io.h"
#include "fingerprint.h"

const char kAgentLockDirectory[] = "/run/kestro-agent";

namespace {

int heldLock = -1;

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// A directory or file of ours that no one else may write (a sticky /tmp-like directory is
// refused too: anyone can make names in it).
std::string ownershipProblem(const struct stat& st, const std::string& path) {
    if (st.st_uid != geteuid()) return path + " is owned by uid " + std::to_string(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by others";
    return "";
}

// The directory, opened without following a link at its last name, checked with its parent.
int openLockDirectory(const std::string& directory, std::string& error) {
    std::string parent = directory.substr(0, directory.rfind('/'));
    if (parent.empty()) parent = "/";
    struct stat st {};
    // An empty root (a chroot, a fresh container) may lack /run itself.
    if (lstat(parent.c_str(), &st) != 0 && errno == ENOENT) mkdir(parent.c_str(), 0755);
    if (lstat(parent.c_str(), &st) != 0) {
        error = failure("cannot look at " + parent);
        return -1;
    }
    // The parent may be root's while the agent is someone else (a test run as a user).
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        error = parent + " is no directory that only root may write";
        return -1;
    }
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = failure("cannot create " + directory);
        return -1;
    }
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = failure("cannot open " + directory);
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        error = failure("cannot look at " + directory);
    } else {
        error = ownershipProblem(st, directory);
    }
    if (!error.empty()) {
        close(fd);
        return -1;
    }
    return fd;
}

// The pid that holds a POSIX write lock on fd, 0 when none does any more.
pid_t lockHolder(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
    return probe.l_pid;
}

}  // namespace

AgentLock takeAgentLock(const std::string& configPath, const std::string& directory) {
    AgentLock lock;
    // Two spellings of one file (./kestro-agent.conf and its absolute path, a link to it) are
    // one configuration.
    std::unique_ptr<char, decltype(&std::free)> canonical(realpath(configPath.c_str(), nullptr),
                                                          &std::free);
    if (!canonical) {
        lock.error = failure("cannot resolve " + configPath);
        return lock;
    }
    // A POSIX lock goes when any descriptor of its file in the process is closed: one lock per
    // process, let go of before the file is opened again.
    releaseAgentLock();
    int dirFd = openLockDirectory(directory, lock.error);
    if (dirFd < 0) return lock;
    std::string name = "config-" + sha1Hex(canonical.get()) + ".lock";
    std::string path = directory + "/" + name;
    int fd =
        openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    int cause = errno;
    close(dirFd);
    errno = cause;
    if (fd < 0) {
        lock.error = failure("cannot open " + path);
        return lock;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        lock.error = failure("cannot look at " + path);
    } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        lock.error = path + " is no regular file with one name";
    } else {
        lock.error = ownershipProblem(st, path);
    }
    if (!lock.error.empty()) {
        close(fd);
        return lock;
    }
    // A POSIX lock, not flock: the kernel tells who holds it, and a forked command never
    // inherits it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct flock want {};
        want.l_type = F_WRLCK;
        want.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &want) == 0) {
            std::string record = std::to_string(getpid()) + "\n" + canonical.get() + "\n";
            if (ftruncate(fd, 0) == 0) writeAll(fd, record);
            heldLock = fd;
            lock.kind = AgentLock::Kind::Held;
            return lock;
        }
        if (errno != EAGAIN && errno != EACCES) {
            lock.error = failure("cannot lock " + path);
            close(fd);
            return lock;
        }
        // The holder may let go between the two calls; then the lock is tried again.
        if (pid_t holder = lockHolder(fd); holder != 0) {
            lock.kind = AgentLock::Kind::Taken;
            lock.holder = holder;
            close(fd);
            return lock;
        }
    }
    lock.kind = AgentLock::Kind::Taken;
    close(fd);
    return lock;
}

void releaseAgentLock() {
    if (heldLock >= 0) close(heldLock);
    heldLock = -1;
}
