#include "trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "path_resolver.h"

namespace {

// Only root's files are judged by their owner: an agent run by another user reads what that
// user gives it, as any program does.
bool runsAsRoot() { return geteuid() == 0; }

std::string ownerProblem(const struct stat& st) {
    if (st.st_uid == 0) return "";
    return "owned by uid " + std::to_string(st.st_uid) + ", not root";
}

// The file that path names itself, not where a link leads; false when there is none.
bool lookWithoutFollowing(const std::string& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0;
}

// Closes fd keeping errno as it was, and returns -1 for the caller to pass on.
int closeKeepingErrno(int fd) {
    int cause = errno;
    ::close(fd);
    errno = cause;
    return -1;
}

// What a root agent cannot accept in a file it reads as settings, judged on the open file.
std::string readableFileProblem(const struct stat& st, bool root) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (root) {
        if (std::string owner = ownerProblem(st); !owner.empty()) return owner;
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return std::string("writable by group or others (mode ") + mode + ")";
        }
    }
    // The size is looked at before a byte is read: a sparse file of gigabytes takes no room on
    // the disk and would otherwise take it all in memory.
    if (st.st_size > kMaxTrustedFileSize) return "larger than 1 MiB";
    return "";
}

}  // namespace

int openTrustedFile(const std::string& path, std::string& refusal) {
    refusal.clear();
    bool root = runsAsRoot();
    // O_NONBLOCK: opening a FIFO to read would otherwise wait for a writer that never comes.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // As root, a link in a directory above is followed only when root owns it: a user who owns
    // a directory there must not lead root's reading into a file of their choosing.
    int fd = root ? openThroughRootLinks(path, flags, 0, refusal) : ::open(path.c_str(), flags);
    if (fd < 0) {
        struct stat st {};
        if (refusal.empty() && errno == ELOOP && root && lookWithoutFollowing(path, st) &&
            S_ISLNK(st.st_mode)) {
            refusal = "not a regular file";
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return closeKeepingErrno(fd);
    refusal = readableFileProblem(st, root);
    if (!refusal.empty()) return closeKeepingErrno(fd);
    return fd;
}

bool readTrustedFile(const std::string& path, std::string& content, std::string& refusal,
                     struct stat* seen) {
    int fd = openTrustedFile(path, refusal);
    if (fd < 0) return false;
    if (seen && ::fstat(fd, seen) != 0) {
        closeKeepingErrno(fd);
        return false;
    }
    content.clear();
    char buffer[8192];
    // One byte past the limit tells a file that grew since it was looked at.
    while (content.size() <= static_cast<size_t>(kMaxTrustedFileSize)) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            closeKeepingErrno(fd);
            return false;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (content.size() > static_cast<size_t>(kMaxTrustedFileSize)) {
        refusal = "larger than 1 MiB";
        content.clear();
        return false;
    }
    return true;
}

std::string refusalLine(const std::string& what, const std::string& path,
                        const std::string& reason) {
    return "Refusing " + what + " " + path + ": " + reason;
}

std::string trustRefusal(const std::string& what, const std::string& path) {
    if (path.empty()) return "";
    std::string reason;
    int fd = openTrustedFile(path, reason);
    if (fd >= 0) ::close(fd);
    return reason.empty() ? "" : refusalLine(what, path, reason);
}

int openTrustedLog(const std::string& path, unsigned mode, std::string& refusal) {
    refusal.clear();
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    if (!runsAsRoot()) return ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    // A link, even a dangling one, would lead root's lines (with text the server chose) into a
    // file the link's owner picked; a FIFO would hold every line up.
    // The directories above are walked name by name, a link among them followed only when
    // root owns it: a user who owns one of them could otherwise swap a name below it for a link
    // to a directory of root's and have root append to a root-only file there.
    int fd = openThroughRootLinks(path, flags | O_NONBLOCK, static_cast<mode_t>(mode), refusal);
    struct stat st {};
    if (fd < 0) {
        int cause = errno;
        if (refusal.empty() && lookWithoutFollowing(path, st)) {
            if (S_ISLNK(st.st_mode)) {
                refusal = "a symbolic link";
            } else if (!S_ISREG(st.st_mode)) {
                refusal = "not a regular file";
            }
        }
        errno = cause;
        return -1;
    }
    if (::fstat(fd, &st) != 0) return closeKeepingErrno(fd);
    if (!S_ISREG(st.st_mode)) {
        refusal = "not a regular file";
    } else if (std::string owner = ownerProblem(st); !owner.empty()) {
        refusal = owner;
    } else if (st.st_nlink != 1) {
        // A second name of a root file (such as /etc/shadow) made in a directory the user owns.
        refusal = "has " + std::to_string(st.st_nlink) + " hard links";
    }
    if (!refusal.empty()) return closeKeepingErrno(fd);
    return fd;
}
