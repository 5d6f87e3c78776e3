// The backup store. Layout of the directory (made 0700, owned by root; used only while it and
// every directory above it are root's and writable by nobody else):
//
//   <sha1>        the bytes of one kept version: a copy (0600), or the replaced file's own
//                 inode when that was root's and had no other name; root's, one link
//   index         one line per backup: "<epoch seconds> <old sha1> <new sha1> <size>
//                 \m<mode>:<uid>:<gid> <path>", the mode in octal, the path last and escaped
//                 (\xHH for control bytes and backslash, so no path starts with "\m"); lines
//                 written before the mode and owner were kept lack that field
//   .tmp-*        a blob or index being written; renamed into place when complete
//
// Every change happens under an exclusive flock(2) of the directory, so the service and a
// `--restore` run beside it never interleave their index updates.
#include "backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include "backup_index.h"
#include "file_io.h"
#include "fingerprint.h"
#include "log.h"
#include "path_resolver.h"

namespace {

// Up to this many new blobs in one batch are synced one by one; above it one syncfs(2) of the
// store's filesystem is cheaper than a journal commit per blob.
const size_t kSyncEachUpTo = 16;
const size_t kChunkSize = 65536;
const unsigned long long kAllocationSlack = 1 << 20;

// The store's directory, open and locked; closed (and so unlocked) with the object.
class StoreHandle {
  public:
    StoreHandle() = default;
    ~StoreHandle() {
        if (fd >= 0) close(fd);
    }
    StoreHandle(const StoreHandle&) = delete;
    StoreHandle& operator=(const StoreHandle&) = delete;
    int fd = -1;
};

// Why a file of the store may not be trusted; "" when it may. Only root may have written what
// a restore writes back as root, with the mode it was kept with.
std::string storeFileProblem(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return path + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
    }
    if (st.st_nlink != 1) return path + " has " + std::to_string(st.st_nlink) + " links";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " is writable by group or others (mode " + mode + ")";
    }
    return "";
}

// The index and every blob of the store open as storeFd, judged by storeFileProblem; "" when
// all may be trusted.
std::string storeContentProblem(int storeFd, const std::string& dir) {
    int dupFd = fcntl(storeFd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = dupFd < 0 ? nullptr : fdopendir(dupFd);
    if (!listing) {
        int cause = errno;
        if (dupFd >= 0) close(dupFd);
        return "cannot list " + dir + ": " + systemError(cause);
    }
    std::string problem;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "index" && !isSha1(name)) continue;
        struct stat st {};
        if (fstatat(storeFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // dropped by the retention of a run beside
            problem = "cannot examine " + dir + "/" + name + ": " + systemError(errno);
            break;
        }
        problem = storeFileProblem(dir + "/" + name, st);
        if (!problem.empty()) break;
    }
    closedir(listing);
    return problem;
}

// Walks to the store's directory: it and every directory above it must be root's and
// writable by nobody else (a sticky /tmp too: its other users may still make names in it),
// links among them followed only when root owns them. With create, a missing directory is made
// (0700: the store holds copies of files that may be secret, and nobody else needs to see even
// their names) inside the one above it, which was judged first, so nobody can swap the new
// one. The directory open (read-only) in fd; false with the cause, and missing set when the
// store does not exist (and create was not asked).
bool reachStore(const std::string& dir, bool create, int& fd, bool& missing, std::string& error) {
    fd = -1;
    missing = false;
    const TrustRules rules{true, true};
    ResolvedPath at;
    if (!resolveTrusted("/", true, rules, at, error)) return false;
    std::string prefix;
    for (size_t start = 1; start <= dir.size();) {
        size_t slash = dir.find('/', start);
        if (slash == std::string::npos) slash = dir.size();
        std::string name = dir.substr(start, slash - start);
        start = slash + 1;
        if (name.empty()) continue;
        prefix += "/" + name;
        ResolvedPath next;
        std::string reason;
        if (!resolveTrusted(prefix, true, rules, next, reason)) {
            struct stat st {};
            bool absent = next.cause == ENOENT &&
                          fstatat(at.directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                          errno == ENOENT;
            if (!absent || !create) {
                missing = absent;
                error = absent ? prefix + " does not exist" : reason;
                releaseResolved(at);
                return false;
            }
            if (mkdirat(at.directory, name.c_str(), 0700) != 0 && errno != EEXIST) {
                error = "cannot create " + prefix + ": " + systemError(errno);
                releaseResolved(at);
                return false;
            }
            if (!resolveTrusted(prefix, true, rules, next, error)) {
                releaseResolved(at);
                return false;
            }
        }
        releaseResolved(at);
        at = std::move(next);
    }
    fd = openat(at.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int cause = errno;
    releaseResolved(at);
    if (fd < 0) {
        error = "cannot open " + dir + ": " + systemError(cause);
        return false;
    }
    return true;
}

// Opens (creating it when asked) and locks the store, once reachStore and the store's own
// files say it can be trusted: a store that someone else can write could be made to hand back
// any content, with any mode, on a restore. Nothing is chmod-ed: a store that is not private
// is the operator's to mend, and until then no backups are kept in it.
bool openStore(const std::string& dir, bool create, StoreHandle& store, std::string& error,
               bool* missing = nullptr, bool contentJudged = false) {
    if (!isUsablePath(dir) || dir[0] != '/') {
        error = "no backup directory is configured";
        return false;
    }
    bool absent = false;
    if (!reachStore(dir, create, store.fd, absent, error)) {
        if (missing) *missing = absent;
        return false;
    }
    while (flock(store.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = "cannot lock " + dir + ": " + systemError(errno);
            return false;
        }
    }
    // Judged under the lock: no run beside adds a file meanwhile. Once judged in a stage, the
    // files can change only by root's hand: the directories, walked again above, let nobody
    // else in.
    if (!contentJudged) error = storeContentProblem(store.fd, dir);
    return error.empty();
}

// Removes what a writer killed in the middle of a backup left behind; only the holder of the
// lock writes, so no such file is in use.
void removeStaleTemporaries(int storeFd) {
    int dupFd = fcntl(storeFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return;
    DIR* listing = fdopendir(dupFd);
    if (!listing) {
        close(dupFd);
        return;
    }
    std::vector<std::string> stale;
    while (dirent* entry = readdir(listing)) {
        if (std::strncmp(entry->d_name, kBackupTempPrefix, sizeof kBackupTempPrefix - 1) == 0) {
            stale.push_back(entry->d_name);
        }
    }
    closedir(listing);
    for (const std::string& name : stale) unlinkat(storeFd, name.c_str(), 0);
}

// True when the store holds a sound blob by that name of that size: one whose content has
// that SHA-1. The name and the size alone prove nothing (a blob's bytes may have been changed
// through a descriptor held from before it was kept), so the blob is read; that costs a read
// only when a blob by that name exists.
bool hasBlob(int storeFd, const std::string& sha1, off_t size) {
    struct stat st {};
    if (fstatat(storeFd, sha1.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != size) {
        return false;
    }
    int fd = openat(storeFd, sha1.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool sound = fstat(fd, &st) == 0 && st.st_size == size && hashDescriptor(fd) == sha1;
    close(fd);
    return sound;
}

// What keeping one file produced.
struct KeptFile {
    std::string sha1;  // "" when there was nothing to keep
    unsigned long long size = 0;
    bool wroteBlob = false;
    unsigned long long tooLarge = 0;  // its bytes, when it was larger than backup_max_size
    struct stat st {};                // the file's, as it was kept
};

// What one batch may still put into the store: the copies it takes are sized before any byte
// is copied, so that a file made huge (a sparse one costs its owner nothing) is never read.
struct StoreRoom {
    unsigned long long maxBytes = 0;  // backup_max_size: larger files are not kept
    bool known = false;               // the file system's free space could be asked
    unsigned long long freeBytes = 0;
    unsigned long long reserveBytes = 0;  // what must stay free
    unsigned long long blockSize = 4096;
};

// The free space left when a copy would leave less than 5 % of the file system or 64 MiB
// free, whichever is more: a full /var/lib stops more than the agent.
const unsigned long long kReserveMinimum = 64ull << 20;
const unsigned long long kReservePercent = 5;

StoreRoom measureRoom(int storeFd, unsigned long long maxBytes) {
    StoreRoom room;
    room.maxBytes = maxBytes;
    struct statvfs vfs {};
    if (fstatvfs(storeFd, &vfs) != 0 || vfs.f_frsize == 0) return room;
    room.known = true;
    room.blockSize = vfs.f_frsize;
    room.freeBytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    unsigned long long total = static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize;
    room.reserveBytes = std::max(kReserveMinimum, total / 100 * kReservePercent);
    return room;
}

// Takes room for a copy of size bytes; false when it would eat into the reserve.
bool takeRoom(StoreRoom& room, unsigned long long size) {
    if (!room.known) return true;
    unsigned long long blocks = (size + room.blockSize - 1) / room.blockSize * room.blockSize;
    if (room.freeBytes < blocks || room.freeBytes - blocks < room.reserveBytes) return false;
    room.freeBytes -= blocks;
    return true;
}

// Keeps the file open as fd by a second name of its inode in the store, when that is sound:
// the store is on the file's file system, the file is root's, writable by nobody else and has
// no other name, so once its replacement is renamed over it the inode is the store's alone.
// Another user's file is copied: its owner could still write the inode through a descriptor
// held from before, or give it a second name through /proc, and so rewrite the kept version.
// A set-id program is copied too, so that no old one stays runnable in the store. False when
// it is not sound or the link fails: the caller copies instead.
bool linkInto(int storeFd, int fd, const struct stat& st, const std::string& sha1, KeptFile& kept) {
    struct stat store {};
    if (st.st_nlink != 1 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (st.st_mode & (S_ISUID | S_ISGID)) != 0 || fstat(storeFd, &store) != 0 ||
        store.st_dev != st.st_dev) {
        return false;
    }
    std::string temp = temporaryName(kBackupTempPrefix);
    if (linkat(fd, "", storeFd, temp.c_str(), AT_EMPTY_PATH) != 0) return false;
    if (renameat(storeFd, temp.c_str(), storeFd, sha1.c_str()) != 0) {
        unlinkat(storeFd, temp.c_str(), 0);
        return false;
    }
    kept.sha1 = sha1;
    kept.size = static_cast<unsigned long long>(st.st_size);
    kept.wroteBlob = true;
    return true;
}

// Copies the regular file open as fd, from its start, into a new blob of the store (unless the
// store already has its content) while hashing it. The descriptor is the one the write's own
// resolution opened: what is kept is the file that would be replaced, never what a path names
// by another road. With syncNow the blob is flushed before it is renamed into place; otherwise
// its write-back is started and the caller syncs the batch.
bool keepFile(int storeFd, int fd, const std::string& expected, bool syncNow, StoreRoom& room,
              KeptFile& kept, std::string& error) {
    if (fd < 0) return true;
    struct stat& st = kept.st;
    if (fstat(fd, &st) != 0) {
        error = "cannot examine it: " + systemError(errno);
        return false;
    }
    // The write refuses what is no regular file, so nothing of it is replaced.
    if (!S_ISREG(st.st_mode)) return true;
    unsigned long long size = static_cast<unsigned long long>(st.st_size);
    unsigned long long allocated = static_cast<unsigned long long>(st.st_blocks) * 512;
    // A file may hold more on disk than its size says (space kept by fallocate); the slack
    // leaves room for the rounding of blocks.
    if (size > room.maxBytes || allocated > room.maxBytes + kAllocationSlack) {
        kept.tooLarge = size > room.maxBytes ? size : allocated;
        return true;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        error = "cannot read it: " + systemError(errno);
        return false;
    }

    auto fail = [&](const std::string& what, int cause, int blobFd, const std::string& temp) {
        error = what + ": " + systemError(cause);
        if (blobFd >= 0) close(blobFd);
        if (!temp.empty()) unlinkat(storeFd, temp.c_str(), 0);
        return false;
    };

    // The likely case first: the store has this content already. The plan took the SHA-1
    // through this descriptor a moment ago, so the file is not read a second time (the blob
    // is, to prove it still holds that content).
    if (isSha1(expected) && hasBlob(storeFd, expected, st.st_size)) {
        kept.sha1 = expected;
        kept.size = size;
        return true;
    }
    if (isSha1(expected) && linkInto(storeFd, fd, st, expected, kept)) {
        return true;
    }
    if (!takeRoom(room, size)) {
        error = "a copy of " + std::to_string(size) +
                " bytes would leave the backup store's file system with less than 5 % or " +
                "64 MiB free";
        return false;
    }
    const std::string temp = temporaryName(kBackupTempPrefix);
    int blobFd =
        openat(storeFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (blobFd < 0) return fail("cannot create a file in the backup directory", errno, -1, "");

    SHA_CTX context;
    SHA1_Init(&context);
    static thread_local std::vector<char> buffer(kChunkSize);
    size = 0;
    for (;;) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("cannot read it", errno, blobFd, temp);
        if (got == 0) break;
        SHA1_Update(&context, buffer.data(), static_cast<size_t>(got));
        size += static_cast<unsigned long long>(got);
        if (size > room.maxBytes) {
            // It grew past the limit while it was read.
            close(blobFd);
            unlinkat(storeFd, temp.c_str(), 0);
            kept.tooLarge = size;
            return true;
        }
        if (!writeAll(blobFd, buffer.data(), static_cast<size_t>(got))) {
            return fail("cannot write its copy", errno, blobFd, temp);
        }
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1_Final(digest, &context);
    kept.sha1 = hexDigest(digest, sizeof digest);
    kept.size = size;

    if (syncNow && fdatasync(blobFd) != 0) {
        return fail("cannot flush its copy", errno, blobFd, temp);
    }
    if (close(blobFd) != 0) return fail("cannot write its copy", errno, -1, temp);
    // The copy is renamed over a blob of the same name: it is the one known to be sound.
    if (renameat(storeFd, temp.c_str(), storeFd, kept.sha1.c_str()) != 0) {
        return fail("cannot store its copy", errno, -1, temp);
    }
    kept.wroteBlob = true;
    return true;
}

// Drops the oldest versions beyond `keep` per path, then the oldest versions until the blobs
// still named add up to at most maxBytes. The versions from firstProtected on were made in
// this batch and stay: they are why the batch ran. A blob goes only when no version left names
// it, so content shared with another path's history stays.
void applyRetention(int storeFd, const BackupSettings& settings,
                    const std::vector<BackupEntry>& entries, size_t firstProtected) {
    std::vector<bool> dropped(entries.size(), false);
    std::unordered_map<std::string, size_t> perPath;
    for (size_t i = entries.size(); i-- > 0;) {
        if (++perPath[entries[i].path] > settings.keep && i < firstProtected) dropped[i] = true;
    }
    std::unordered_map<std::string, size_t> references;
    std::unordered_map<std::string, unsigned long long> sizes;
    unsigned long long total = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (dropped[i]) continue;
        if (references[entries[i].oldSha1]++ == 0) total += entries[i].size;
        sizes[entries[i].oldSha1] = entries[i].size;
    }
    for (size_t i = 0; i < firstProtected && total > settings.maxBytes; ++i) {
        if (dropped[i]) continue;
        dropped[i] = true;
        if (--references[entries[i].oldSha1] == 0) total -= sizes[entries[i].oldSha1];
    }

    std::vector<BackupEntry> left;
    std::set<std::string> orphans;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!dropped[i]) {
            left.push_back(entries[i]);
        } else if (references[entries[i].oldSha1] == 0) {
            orphans.insert(entries[i].oldSha1);
        }
    }
    if (left.size() == entries.size()) return;
    // The index first: a blob still named by an index that survives a crash is never removed.
    std::string error;
    if (!rewriteIndex(storeFd, left, error)) return;
    for (const std::string& sha1 : orphans) unlinkat(storeFd, sha1.c_str(), 0);
}

}  // namespace

std::string notKeptWarning(const std::string& path, unsigned long long bytes) {
    return "Not keeping the previous content of " + path + ": " + std::to_string(bytes) +
           " bytes, more than backup_max_size";
}

std::vector<KeepResult> keepOpenFiles(const BackupSettings& settings,
                                      const std::vector<KeepRequest>& files, int* syncLater,
                                      bool contentJudged) {
    if (syncLater) *syncLater = -1;
    std::vector<KeepResult> results(files.size());
    if (files.empty()) return results;
    auto failAll = [&](const std::string& error) {
        for (KeepResult& result : results) result = KeepResult{false, "", error};
        return results;
    };

    StoreHandle store;
    std::string error;
    if (!openStore(settings.dir, true, store, error, nullptr, contentJudged)) {
        return failAll(error);
    }
    // What a crashed run left is swept once a process: a batch of a large update is one of many,
    // and each would list the whole store again. The lock makes the sweep safe against a
    // concurrent run, whose temporary files live only while it holds it.
    static std::set<std::string> swept;
    if (swept.insert(settings.dir).second) removeStaleTemporaries(store.fd);
    std::vector<BackupEntry> entries;
    if (!readIndex(store.fd, entries, error)) return failAll(error);
    std::unordered_map<std::string, std::string> newest;  // path -> newest kept SHA-1
    for (const BackupEntry& entry : entries) newest[entry.path] = entry.oldSha1;

    StoreRoom room = measureRoom(store.fd, settings.maxBytes);
    std::vector<std::string> newBlobs;
    bool syncEach = !syncLater && files.size() <= kSyncEachUpTo;
    size_t firstNew = entries.size();
    long long now = static_cast<long long>(time(nullptr));
    std::string lines;
    bool wroteBlob = false;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i].path;
        KeptFile kept;
        if (!keepFile(store.fd, files[i].fd, files[i].currentSha1, syncEach, room, kept,
                      results[i].error)) {
            continue;
        }
        results[i].ok = true;
        results[i].sha1 = kept.sha1;
        results[i].tooLarge = kept.tooLarge;
        if (kept.wroteBlob) newBlobs.push_back(kept.sha1);
        wroteBlob = wroteBlob || kept.wroteBlob;
        if (kept.sha1.empty()) continue;
        // A replacement that failed last time is tried again with the same content: the
        // version is kept already, and listing it twice would say nothing new.
        auto last = newest.find(path);
        if (last != newest.end() && last->second == kept.sha1) continue;
        newest[path] = kept.sha1;
        const std::string& next = files[i].nextSha1;
        BackupEntry entry{now,
                          path,
                          kept.sha1,
                          isSha1(next) ? next : "-",
                          kept.size,
                          static_cast<unsigned>(kept.st.st_mode & 07777),
                          kept.st.st_uid,
                          kept.st.st_gid};
        lines += formatEntry(entry);
        entries.push_back(std::move(entry));
    }

    bool durable = appendToIndex(store.fd, lines, syncEach, error);
    if (durable && syncEach && wroteBlob && fsync(store.fd) != 0) {
        error = "cannot flush the backup directory: " + systemError(errno);
        durable = false;
    }
    if (durable && syncLater && (wroteBlob || !lines.empty())) {
        // A descriptor of its own, not a dup: a dup would share the lock's open file and
        // hold it for as long as the caller keeps the descriptor.
        *syncLater = openat(store.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (*syncLater < 0) {
            error = "cannot flush the backup directory: " + systemError(errno);
            durable = false;
        }
    }
    if (durable && !syncEach && !syncLater && syncfs(store.fd) != 0) {
        error = "cannot flush the backup directory: " + systemError(errno);
        durable = false;
    }
    if (!durable) {
        // No index line names them, and no earlier one did: they would only take room.
        for (const std::string& sha1 : newBlobs) unlinkat(store.fd, sha1.c_str(), 0);
        for (KeepResult& result : results) {
            if (result.ok && !result.sha1.empty()) result = KeepResult{false, "", error};
        }
        return results;
    }
    applyRetention(store.fd, settings, entries, firstNew);
    return results;
}

std::vector<KeepResult> keepCurrentContents(
    const BackupSettings& settings, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<KeepRequest> requests;
    for (const auto& [path, next] : files) {
        ResolvedPath target;
        std::string reason;
        int fd = resolvePath(path, false, target, reason) ? openResolvedFile(target) : -1;
        releaseResolved(target);
        requests.push_back({path, fd, next, ""});
    }
    std::vector<KeepResult> results = keepOpenFiles(settings, requests);
    for (KeepRequest& request : requests) closeFd(request.fd);
    return results;
}

namespace {

// The content of the blob sha1 of the store open as storeFd into content (unless content is
// null: then it is only checked), at most maxBytes of it, checked against its name; false
// with the cause otherwise.
bool readBlob(int storeFd, const std::string& sha1, unsigned long long maxBytes,
              std::string* content, std::string& error) {
    int fd = openat(storeFd, sha1.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the kept version " + sha1 + ": " + systemError(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = "cannot examine the kept version " + sha1 + ": " + systemError(errno);
        close(fd);
        return false;
    }
    // Its size is looked at before a byte is read: a blob grown sparse to a terabyte costs
    // nothing on the disk and would take the memory.
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        error = "the kept version " + sha1 + " is damaged (" + std::to_string(st.st_size) +
                " bytes, more than backup_max_size)";
        close(fd);
        return false;
    }
    std::string sha1Read;
    if (content) {
        errno = 0;
        std::optional<std::string> read = readDescriptor(
            fd, static_cast<size_t>(std::min<unsigned long long>(maxBytes, SIZE_MAX)));
        int cause = errno;
        close(fd);
        if (!read) {
            error = "cannot read the kept version " + sha1 + ": " +
                    (cause ? systemError(cause) : "more than backup_max_size");
            return false;
        }
        *content = std::move(*read);
        sha1Read = sha1Hex(*content);
    } else {
        sha1Read = hashDescriptor(fd);
        close(fd);
    }
    if (sha1Read != sha1) {
        if (content) content->clear();
        error = "the kept version " + sha1 + " is damaged (its content has another SHA-1)";
        return false;
    }
    return true;
}

}  // namespace

std::string storeProblem(const std::string& dir) {
    StoreHandle store;
    std::string error;
    bool missing = false;
    if (openStore(dir, false, store, error, &missing) || missing) return "";
    return error;
}

bool listBackups(const BackupSettings& settings, const std::string& path,
                 std::vector<BackupEntry>& versions, std::string& error,
                 std::vector<std::string>* damage) {
    versions.clear();
    if (damage) damage->clear();
    StoreHandle store;
    bool missing = false;
    // No store yet: nothing was ever kept.
    if (!openStore(settings.dir, false, store, error, &missing)) return missing;
    std::vector<BackupEntry> entries;
    if (!readIndex(store.fd, entries, error)) return false;
    for (size_t i = entries.size(); i-- > 0;) {
        if (entries[i].path != path) continue;
        versions.push_back(entries[i]);
        if (!damage) continue;
        std::string problem;
        readBlob(store.fd, entries[i].oldSha1, settings.maxBytes, nullptr, problem);
        damage->push_back(problem);
    }
    return true;
}

bool readBackup(const BackupSettings& settings, const std::string& sha1, std::string& content,
                std::string& error) {
    StoreHandle store;
    if (!isSha1(sha1)) {
        error = "no such version";
        return false;
    }
    if (!openStore(settings.dir, false, store, error)) return false;
    return readBlob(store.fd, sha1, settings.maxBytes, &content, error);
}
