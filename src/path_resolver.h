// Where a path that the server names really leads, resolved the way the agent may write it as
// root: one name at a time from descriptors it holds, a local user's symbolic link followed
// only as far as that user could go, and the managed_paths limit applied to the result.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Why a write was refused when no system call failed.
extern const char kNotRegularFile[];

// Closes fd when it is open and marks it closed.
void closeFd(int& fd);

// A descriptor shared by the resolutions that start from it; closed with the last of them.
struct HeldFd {
    explicit HeldFd(int descriptor) : fd(descriptor) {}
    ~HeldFd();
    HeldFd(const HeldFd&) = delete;
    HeldFd& operator=(const HeldFd&) = delete;
    int fd = -1;
};

// A directory by its device and inode.
using DirectoryKey = std::pair<dev_t, ino_t>;

// Where a path leads, resolved one name at a time from descriptors the agent holds.
struct ResolvedPath {
    int directory = -1;  // O_PATH descriptor of the directory that holds the file
    DirectoryKey key;    // that directory's
    std::string name;    // the file's name in it
    // The names from "/" down to the file (a directory: down to it). After a failure, as far
    // as the path could be followed, then the rest of it as written.
    std::vector<std::string> location;
    bool exists = false;
    struct stat old {};
    int hops = 0;   // symbolic links followed
    int cause = 0;  // after a failure: the errno of the look-up that failed, 0 when a rule refused
    bool borrowed = false;           // directory is the descriptor the walk started from
    std::shared_ptr<HeldFd> shared;  // keeps a borrowed directory open while this is held
};

// Closes the resolved directory unless it is borrowed (then lets go of its share).
void releaseResolved(ResolvedPath& resolved);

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
bool resolveFrom(int start, const DirectoryKey& startKey,
                 const std::vector<std::string>& startLocation, int startHops,
                 const std::string& path, bool wantDirectory, ResolvedPath& out,
                 std::string& reason);

// resolveFrom the working directory (or "/" for an absolute path).
bool resolvePath(const std::string& path, bool wantDirectory, ResolvedPath& out,
                 std::string& reason);

// Stricter rules, for what tells root what to do or keeps what it may write back.
struct TrustRules {
    // A symbolic link is followed only when root owns it (no matter what it leads to).
    bool rootLinksOnly = false;
    // Every directory walked through, "/" and the last one included, must belong to root (or
    // the agent's own user) and be writable by no group or other user; the reason names the
    // first that is not ("<dir> is owned by uid <n>, not root", "<dir> is writable by group or
    // others (mode <octal>)").
    bool trustedDirectories = false;
};

// resolvePath under rules (from the working directory or "/").
bool resolveTrusted(const std::string& path, bool wantDirectory, const TrustRules& rules,
                    ResolvedPath& out, std::string& reason);

// Opens path (flags and mode as open(2); O_NOFOLLOW and O_CLOEXEC are added) from its directory
// resolved under rootLinksOnly: a link in any directory above is followed only when root owns
// it, and the last name never. A directory above that another user owns is walked as the
// managed files' resolution walks it: the descriptors held make a swap of it change nothing.
// Returns the descriptor; -1 with the rule's reason in refusal, or -1 with refusal empty and
// errno set when a name is missing or cannot be opened.
int openThroughRootLinks(const std::string& path, int flags, mode_t mode, std::string& refusal);

// The directory that the entries before named, kept while the next ones name the same one:
// most responses bring many files of one directory, and walking down to it again for each
// would cost a descriptor per level and file.
struct ParentDirectory {
    std::string text;            // as the entries write it
    std::shared_ptr<HeldFd> fd;  // O_PATH
    DirectoryKey key;
    std::vector<std::string> location;
    int hops = 0;
};

// resolvePath for a target file, its directory taken from parent when the path names the same
// one as the entry before (the same result: a path's links are checked in order, its
// directory's before its last name's).
bool resolveTarget(const std::string& path, ParentDirectory& parent, ResolvedPath& out,
                   std::string& reason);

// A descriptor (read-only, O_NOFOLLOW) of the regular file that target found, opened from the
// resolved directory and checked to be that very file; -1 with errno otherwise (ENOENT for a
// file still to be made, ESTALE for one swapped since).
int openResolvedFile(const ResolvedPath& target);

// The managed directories as they resolve now; taken once per stage.
struct ManagedDirectories {
    bool limited = false;
    std::vector<std::vector<std::string>> locations;
};
// managedPaths: the entries of managed_paths (splitList); none sets no limit. The writes are
// limited to targets whose resolved location lies under one of them.
ManagedDirectories resolveManagedDirectories(const std::vector<std::string>& managedPaths);

// True when managed_paths forbid writing path, resolved as target (a relative path or one with
// a ".." segment never lies under them).
bool liesOutsideManagedPaths(const std::string& path, const ResolvedPath& target,
                             const ManagedDirectories& managed);
