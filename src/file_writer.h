// The writer: the group commit of managed-file contents. Each new content goes into a temporary
// file beside its target with the old file's mode and owner; the group is made durable with
// one sync per file system and renamed into place in entry order, so a crash leaves every
// file whole, old or new.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path_resolver.h"

// The mode and owner a written file gets.
struct FileAttributes {
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A directory written into in this call, open for creating, renaming and syncing in it.
struct WriteDirectory {
    int fd = -1;  // O_RDONLY | O_DIRECTORY
    dev_t device = 0;
    uid_t newUid = 0;  // the owner and group a file created in it gets
    gid_t newGid = 0;
    bool defaultAcl = false;  // a default ACL, not the umask, decides a new file's mode
};

// A new content in its temporary file, waiting to be renamed over its target.
struct PendingWrite {
    size_t directory = 0;  // index in WriteGroup::directories
    std::string tempName;
    std::string name;
    std::string path;       // as the entry gave it, for the log
    std::string failure;    // set when making it durable failed
    size_t heldBefore = 0;  // held log lines that come before this write's outcome
    std::string keptAs;     // the backup of the content it replaces, when one was made
};

// The writes of one group commit: the new contents are written to temporary files, made
// durable together, then renamed into place in entry order. The log lines of the entries that
// follow a pending write are held until its outcome is logged, so the log keeps entry order.
struct WriteGroup {
    bool debug = false;
    mode_t creationMode = 0666;
    mode_t mask = 022;  // the process's umask
    std::mt19937_64 random;
    std::vector<WriteDirectory> directories;
    std::map<DirectoryKey, size_t> directoryIndex;
    std::vector<PendingWrite> writes;
    std::vector<std::pair<const char*, std::string>> held;
    size_t heldBytes = 0;
    // For the whole call, across groups: the directories swept for stale temporary files, and
    // the old-style ones found there by the name of their target.
    std::set<DirectoryKey> swept;
    std::map<DirectoryKey, std::multimap<std::string, std::string>> legacyTemps;
    // File systems (by a descriptor on each) that hold what the writes rely on, the backups of
    // the files they replace: synced with the group's own, before any rename, at every commit.
    std::map<dev_t, std::shared_ptr<HeldFd>> alsoDurable;
    // Outcomes of the commits so far, for the cycle's counters.
    size_t updated = 0;
    size_t failed = 0;
};

// A group for one stage run: the process's umask for new files, a freshly seeded name source.
WriteGroup startWriteGroup(bool debug);

// Logs the line now, or after the outcome of the writes pending before it.
void logInOrder(WriteGroup& group, const char* level, const std::string& message);

// Step one of a replacement: the new content in a temporary file beside the resolved target,
// with the attributes as (null: the old file's, or a new file's mode when there is none).
// False with the reason when it could not; nothing of it is left then.
bool prepareReplacement(WriteGroup& group, const ResolvedPath& target, const std::string& path,
                        std::string_view content, const FileAttributes* as, std::string& reason);

// Has every later commit of the group sync the file system of fd (which the group takes) with
// its writes: for the backups the writes rely on.
void syncWithGroup(WriteGroup& group, int fd);

// Makes the pending writes durable, renames them into place in entry order and logs each
// outcome ("Updated <path>", "Previous content of <path> kept as <sha1>", "Failed to write to
// <path>: <reason>") with the lines held behind them; then the group is empty again.
void commitGroup(WriteGroup& group);

// True when the group holds as much as it may before it commits.
bool groupIsFull(const WriteGroup& group);

// Replaces the resolved target's file with content on its own, as an update does; false with
// the reason when it could not, the old file untouched.
bool replaceResolvedFile(const ResolvedPath& target, const std::string& path,
                         const std::string& content, const FileAttributes* as, std::string& reason);

// Replaces the file at path with content as an update does (resolved without following another
// user's links, written beside it with the old file's mode, owner and group, flushed, renamed
// over it; root's links kept and the file they point to replaced). False, with the reason,
// when it could not; the old file is then untouched.
bool replaceFileContent(const std::string& path, const std::string& content, std::string& reason);
