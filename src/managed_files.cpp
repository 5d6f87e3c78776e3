// Managed configuration files. The server holds the reference copies; the agent only sends
// paths and only ever receives content, and it never trusts a path or a shape it is handed.
#include "managed_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>
#include <vector>

#include "backups.h"
#include "command_runner.h"
#include "config.h"
#include "file_io.h"
#include "json_limits.h"
#include "log.h"
#include "server_api.h"
#include "status.h"

using nlohmann::json;

namespace {

const char kListFilesPath[] = "/api/agent/list-files";
const char kGetUpdatesPath[] = "/api/agent/get-updates";
// A file is read 8 KiB first, then 64 KiB at a time. Most managed files fit in the first read,
// which took 3-5 % less time for 10,000 such files than a 64 KiB one; for a large file in the
// page cache 64 KiB reads went from 1.0-1.1 to 1.14-1.21 GB/s against 8 KiB ones, and larger
// buffers measured no better.
const size_t kFirstChunkSize = 8192;
const size_t kChunkSize = 65536;
const size_t kQuotedBodyBytes = 100;
// The kernel's own limit on symbolic links followed while resolving one path.
const int kMaxLinkHops = 40;

// open(2) sees a C string: a path with a zero byte in it would name a different, shorter
// path, so such a path names nothing at all here.
bool isUsablePath(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

std::string hexDigest(const unsigned char* digest, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

// Fills buffer as far as the file allows. Returns the byte count, or -1 on a read error; a
// count below the buffer size means the end of the file was reached.
ssize_t readChunk(int fd, unsigned char* buffer, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = read(fd, buffer + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

// Hashes what is left of a file larger than the first read, in larger chunks. Apart from
// hashFile so that its buffer is on the stack only for such files.
__attribute__((noinline)) void hashRest(int fd, SHA_CTX& context) {
    // A wider read-ahead pays off only here; most managed files fit in the first read, and the
    // call would cost them a system call each.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    alignas(64) unsigned char buffer[kChunkSize];
    for (;;) {
        ssize_t got = readChunk(fd, buffer, sizeof buffer);
        if (got < 0) break;
        SHA1_Update(&context, buffer, static_cast<size_t>(got));
        if (static_cast<size_t>(got) < sizeof buffer) break;
    }
}

// Why a write was refused when no system call failed.
const char kNotRegularFile[] = "not a regular file";

std::string systemError(int error) { return std::strerror(error); }

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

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
    int hops = 0;           // symbolic links followed
    bool borrowed = false;  // directory is the descriptor the walk started from
};

// Closes the resolved directory unless it belongs to the caller that resolution started from.
void releaseResolved(ResolvedPath& resolved) {
    if (!resolved.borrowed) closeFd(resolved.directory);
    resolved.directory = -1;
    resolved.borrowed = false;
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
                 std::string& reason) {
    out = ResolvedPath();
    if (!isUsablePath(path)) {
        reason = systemError(EINVAL);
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
        if (at && at->name != "." && at->name != "..") out.location.push_back(at->name);
        appendUnresolved(out.location, steps);
        leave();
        return false;
    };

    while (!steps.empty()) {
        PathStep step = std::move(steps.front());
        steps.pop_front();
        if (step.ownerCheck) {
            if (step.linkOwner != 0 && step.linkOwner != reached) {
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
                if (up < 0) return fail(systemError(errno), nullptr);
                leave();
                current = up;
                keyKnown = false;
                if (!out.location.empty()) out.location.pop_back();
            }
            reached = ownerOf(current);
            if (last && !wantDirectory) return fail(systemError(EISDIR), nullptr);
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
            return fail(systemError(errno), &step);
        }
        int fd = -1;
        if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
            fd = openat(current, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return fail(systemError(errno), &step);
            if (fstat(fd, &st) != 0) {
                int error = errno;
                close(fd);
                return fail(systemError(error), &step);
            }
        }
        if (S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops) {
                close(fd);
                return fail(systemError(ELOOP), &step);
            }
            // With an empty name, readlinkat reads the link the descriptor itself is.
            std::string text(PATH_MAX, '\0');
            ssize_t length = readlinkat(fd, "", text.data(), text.size());
            int error = errno;
            close(fd);
            if (length < 0) return fail(systemError(error), &step);
            if (length == 0) return fail(systemError(ENOENT), &step);
            if (static_cast<size_t>(length) >= text.size()) {
                return fail(systemError(ENAMETOOLONG), &step);
            }
            text.resize(static_cast<size_t>(length));
            if (text[0] == '/') {
                int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(systemError(errno), &step);
                leave();
                current = root;
                keyKnown = false;
                reached = ownerOf(current);
                out.location.clear();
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
            if (last && !wantDirectory) return fail(systemError(EISDIR), nullptr);
            continue;
        }
        if (fd >= 0) close(fd);  // no link and no directory any more: swapped meanwhile
        if (fd >= 0 || !last || wantDirectory) return fail(systemError(ENOTDIR), &step);
        if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile, &step);
        out.name = step.name;
        out.location.push_back(step.name);
        out.exists = true;
        out.old = st;
        reached = st.st_uid;
        found = true;
    }
    if (!found && !wantDirectory) return fail(systemError(EISDIR), nullptr);
    struct stat st {};
    if (!keyKnown) {
        if (fstat(current, &st) != 0) return fail(systemError(errno), nullptr);
        out.key = {st.st_dev, st.st_ino};
    }
    out.directory = current;
    out.hops = hops;
    return true;
}

bool resolvePath(const std::string& path, bool wantDirectory, ResolvedPath& out,
                 std::string& reason) {
    return resolveFrom(-1, {}, {}, 0, path, wantDirectory, out, reason);
}

// The directory that the entries before named, kept while the next ones name the same one:
// most responses bring many files of one directory, and walking down to it again for each
// would cost a descriptor per level and file.
struct ParentDirectory {
    std::string text;  // as the entries write it
    int fd = -1;       // O_PATH
    DirectoryKey key;
    std::vector<std::string> location;
    int hops = 0;
};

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
    if (parent.fd < 0 || parent.text != text) {
        closeFd(parent.fd);
        ResolvedPath directory;
        if (!resolvePath(text.empty() ? "/" : text, true, directory, reason)) {
            // The whole path again, for the reason and the location as far as it goes.
            return resolvePath(path, false, out, reason);
        }
        parent.text = text;
        parent.fd = directory.directory;
        parent.key = directory.key;
        parent.location = std::move(directory.location);
        parent.hops = directory.hops;
    }
    return resolveFrom(parent.fd, parent.key, parent.location, parent.hops, name, false, out,
                       reason);
}

mode_t creationMode() {
    // umask(2) has no read-only form; the agent is single-threaded, so setting it back at once
    // leaves no window in which another file is created with the wrong mask.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// What names a temporary file of ours: ".kestro-" and twelve letters or digits, 20 bytes
// whatever the target's name, so that a target name of up to 255 bytes can be written.
const char kTempPrefix[] = ".kestro-";
const size_t kTempRandomLength = 12;
// Agents before the short names used ".<name>.kestro-" and six characters beside the file.
const size_t kLegacyRandomLength = 6;

const char kTempAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool isTempName(const char* name) {
    size_t prefix = sizeof kTempPrefix - 1;
    if (std::strncmp(name, kTempPrefix, prefix) != 0) return false;
    size_t i = 0;
    for (; name[prefix + i] != '\0'; ++i) {
        if (i == kTempRandomLength || !std::isalnum(static_cast<unsigned char>(name[prefix + i])))
            return false;
    }
    return i == kTempRandomLength;
}

// The target name of a temporary file in the old form, or "" when the name is none.
std::string legacyTempTarget(const std::string& name) {
    const std::string infix = ".kestro-";
    size_t tail = infix.size() + kLegacyRandomLength;
    if (name.size() <= tail + 1 || name[0] != '.') return "";
    if (name.compare(name.size() - tail, infix.size(), infix) != 0) return "";
    return name.substr(1, name.size() - tail - 1);
}

// A generator seeded from the kernel once per call: the names need to be hard to guess, not
// secret, and O_EXCL settles any clash.
std::mt19937_64 seededGenerator() {
    uint64_t seed[2] = {0, 0};
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(seed);
    while (got < sizeof seed) {
        ssize_t n = getrandom(bytes + got, sizeof seed - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            seed[0] ^= static_cast<uint64_t>(getpid()) ^ static_cast<uint64_t>(time(nullptr));
            break;
        }
    }
    std::seed_seq sequence{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32};
    return std::mt19937_64(sequence);
}

std::string randomTempName(std::mt19937_64& generator) {
    std::string name = kTempPrefix;
    uint64_t bits = generator();
    for (size_t i = 0; i < kTempRandomLength; ++i) {
        if (i == 10) bits = generator();  // 10 letters use 60 of the 64 bits
        name.push_back(kTempAlphabet[bits % 62]);
        bits /= 62;
    }
    return name;
}

// A directory written into in this call, open for creating, renaming and syncing in it.
struct WriteDirectory {
    int fd = -1;  // O_RDONLY | O_DIRECTORY
    dev_t device = 0;
    ino_t inode = 0;
};

// A new content in its temporary file, waiting to be renamed over its target.
struct PendingWrite {
    size_t directory = 0;  // index in WriteGroup::directories
    std::string tempName;
    std::string name;
    std::string path;           // as the entry gave it, for the log
    std::string failure;        // set when making it durable failed
    bool replacesFile = false;  // an existing file goes (what a backup keeps)
    size_t heldBefore = 0;      // held log lines that come before this write's outcome
    std::string keptAs;         // the backup of the content it replaces, when one was made
};

// The writes of one group commit: the new contents are written to temporary files, made
// durable together, then renamed into place in entry order. The log lines of the entries that
// follow a pending write are held until its outcome is logged, so the log keeps entry order.
struct WriteGroup {
    bool debug = false;
    mode_t creationMode = 0666;
    std::mt19937_64 random;
    std::vector<WriteDirectory> directories;
    std::map<DirectoryKey, size_t> directoryIndex;
    std::set<std::pair<DirectoryKey, std::string>> targets;
    std::vector<PendingWrite> writes;
    std::vector<std::pair<const char*, std::string>> held;
    size_t heldBytes = 0;
    // For the whole call, across groups: the directories swept for stale temporary files, and
    // the old-style ones found there by the name of their target.
    std::set<DirectoryKey> swept;
    std::map<DirectoryKey, std::multimap<std::string, std::string>> legacyTemps;
};

// Writes that a group holds before it commits: the held lines, the open directories and the
// memory stay bounded however many files a response brings.
const size_t kGroupWrites = 1024;
const size_t kGroupDirectories = 64;
const size_t kGroupHeldBytes = 1 << 20;

void logInOrder(WriteGroup& group, const char* level, const std::string& message) {
    if (group.writes.empty()) {
        logMessage(level, message, group.debug);
        return;
    }
    group.heldBytes += message.size();
    group.held.emplace_back(level, message);
}

void releaseHeld(WriteGroup& group, size_t& next, size_t upTo) {
    for (; next < upTo; ++next) {
        logMessage(group.held[next].first, group.held[next].second, group.debug);
    }
}

// Removes the temporary files that an agent killed in the middle of a rewrite left in the
// directory, so that crashes do not pile them up; once per directory and call, before the
// first temporary file of ours is made there. The agent is the only writer of these names.
void sweepStaleTemporaries(WriteGroup& group, int dirFd, const DirectoryKey& key) {
    if (!group.swept.insert(key).second) return;
    int listingFd = dup(dirFd);
    DIR* listing = listingFd >= 0 ? fdopendir(listingFd) : nullptr;
    if (!listing) {
        if (listingFd >= 0) close(listingFd);
        return;
    }
    while (dirent* entry = readdir(listing)) {
        if (entry->d_type == DT_DIR) continue;
        if (isTempName(entry->d_name)) {
            unlinkat(dirFd, entry->d_name, 0);
            continue;
        }
        std::string target = legacyTempTarget(entry->d_name);
        if (!target.empty()) group.legacyTemps[key].emplace(target, entry->d_name);
    }
    closedir(listing);
}

// The open directory for a resolved target, opened (and swept) the first time.
bool openWriteDirectory(WriteGroup& group, int pathFd, const DirectoryKey& key, size_t& index,
                        std::string& reason) {
    auto known = group.directoryIndex.find(key);
    if (known != group.directoryIndex.end()) {
        index = known->second;
        return true;
    }
    WriteDirectory directory;
    directory.fd = openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory.fd < 0) {
        reason = systemError(errno);
        return false;
    }
    directory.device = key.first;
    directory.inode = key.second;
    sweepStaleTemporaries(group, directory.fd, key);
    index = group.directories.size();
    group.directories.push_back(directory);
    group.directoryIndex[key] = index;
    return true;
}

// Step one of a replacement: the new content in a new temporary file beside the target, with
// the old file's owner, group and mode (a new file's mode when there is none), closed but not
// yet durable. On failure nothing of it is left.
bool prepareReplacement(WriteGroup& group, const ResolvedPath& target, const std::string& path,
                        const std::string& content, std::string& reason) {
    size_t index = 0;
    if (!openWriteDirectory(group, target.directory, target.key, index, reason)) return false;
    const WriteDirectory& directory = group.directories[index];
    auto legacy = group.legacyTemps.find({directory.device, directory.inode});
    if (legacy != group.legacyTemps.end()) {
        auto range = legacy->second.equal_range(target.name);
        for (auto it = range.first; it != range.second; ++it)
            unlinkat(directory.fd, it->second.c_str(), 0);
        legacy->second.erase(range.first, range.second);
    }

    std::string tempName;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tempName = randomTempName(group.random);
        fd = openat(directory.fd, tempName.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        reason = systemError(errno);
        return false;
    }

    int error = writeAll(fd, content) ? 0 : errno;
    if (!error && target.exists) {
        struct stat mine {};
        if (fstat(fd, &mine) != 0) error = errno;
        // chown drops the set-user-ID and set-group-ID bits, so the mode comes after it.
        if (!error && (mine.st_uid != target.old.st_uid || mine.st_gid != target.old.st_gid) &&
            fchown(fd, target.old.st_uid, target.old.st_gid) != 0) {
            error = errno;
        }
        if (!error && fchmod(fd, target.old.st_mode & 07777) != 0) error = errno;
    } else if (!error && fchmod(fd, group.creationMode) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && !error) error = errno;
    if (error) {
        unlinkat(directory.fd, tempName.c_str(), 0);
        reason = systemError(error);
        return false;
    }
    PendingWrite write;
    write.directory = index;
    write.tempName = std::move(tempName);
    write.name = target.name;
    write.path = path;
    write.replacesFile = target.exists;
    write.heldBefore = group.held.size();
    group.writes.push_back(std::move(write));
    return true;
}

// Step two: every temporary file of the group on disk, with its owner and mode, before any
// rename. One syncfs per file system costs one journal commit for the whole group, where an
// fsync per file cost one each. A file system that reports an error fails its writes.
void makeGroupDurable(WriteGroup& group) {
    std::map<dev_t, std::string> failures;
    for (const WriteDirectory& directory : group.directories) {
        if (failures.count(directory.device)) continue;
        failures[directory.device] = syncfs(directory.fd) == 0 ? "" : systemError(errno);
    }
    for (PendingWrite& write : group.writes) {
        write.failure = failures[group.directories[write.directory].device];
    }
}

// Step three: the durable new content renamed over its target, in the directory that was
// resolved and checked. The old file stays when it fails. Anything that must see the old file
// before it goes (write.replacesFile) belongs just before the rename.
bool commitReplacement(const WriteGroup& group, const PendingWrite& write, std::string& reason) {
    int dirFd = group.directories[write.directory].fd;
    if (write.failure.empty() &&
        renameat(dirFd, write.tempName.c_str(), dirFd, write.name.c_str()) == 0) {
        return true;
    }
    reason = write.failure.empty() ? systemError(errno) : write.failure;
    unlinkat(dirFd, write.tempName.c_str(), 0);
    return false;
}

// Closes the group's directories after an fsync of each, so the renames in them are durable.
void closeGroupDirectories(WriteGroup& group) {
    for (WriteDirectory& directory : group.directories) {
        fsync(directory.fd);
        closeFd(directory.fd);
    }
    group.directories.clear();
}

// Makes the group's renames durable (one fsync per directory) and logs every outcome in entry
// order, each "Updated" as soon as its rename is done. A failed directory sync is no failure
// of the update: the new files are in place whatever it says.
void commitGroup(WriteGroup& group) {
    if (!group.writes.empty()) makeGroupDurable(group);
    size_t next = 0;
    for (const PendingWrite& write : group.writes) {
        releaseHeld(group, next, write.heldBefore);
        std::string reason;
        if (commitReplacement(group, write, reason)) {
            logMessage("INFO", "Updated " + write.path, group.debug);
            ++cycleCounters().filesUpdated;
            if (!write.keptAs.empty()) {
                logMessage("INFO", "Previous content of " + write.path + " kept as " + write.keptAs,
                           group.debug);
            }
        } else {
            logMessage("ERROR", "Failed to write to " + write.path + ": " + reason, group.debug);
            ++cycleCounters().filesFailed;
        }
    }
    releaseHeld(group, next, group.held.size());
    closeGroupDirectories(group);
    group.directoryIndex.clear();
    group.targets.clear();
    group.writes.clear();
    group.held.clear();
    group.heldBytes = 0;
}

bool groupIsFull(const WriteGroup& group) {
    return group.writes.size() >= kGroupWrites || group.directories.size() >= kGroupDirectories ||
           group.heldBytes >= kGroupHeldBytes;
}

// managed_paths: the directories as configured; empty for no limit.
std::vector<std::string> managedPaths;

// The managed directories resolved as targets are (the same rule for links); one that does not
// resolve holds nothing that could be written, and a relative one matches nothing.
std::vector<std::vector<std::string>> resolveManagedDirectories() {
    std::vector<std::vector<std::string>> resolved;
    for (const std::string& entry : managedPaths) {
        if (entry[0] != '/') continue;
        ResolvedPath directory;
        std::string reason;
        if (!resolvePath(entry, true, directory, reason)) continue;
        closeFd(directory.directory);
        resolved.push_back(directory.location);
    }
    return resolved;
}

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

void logParseError(const std::exception& error, const std::string& body, bool debug) {
    logMessage("ERROR",
               "JSON parsing error: " + errorDescription(error) +
                   " | Response: " + body.substr(0, kQuotedBodyBytes),
               debug);
}

// The same line for an update response, which carries managed content: neither the start of
// the body nor the token the parser quotes back ("last read: ...") is shown, only where the
// error is and how long the body was.
void logUpdateParseError(const std::exception& error, const std::string& body, bool debug) {
    std::string what = errorDescription(error);
    size_t quoted = what.find("; last read: ");
    if (quoted != std::string::npos) what.erase(quoted);
    logMessage(
        "ERROR",
        "JSON parsing error: " + what + " | Response: <" + std::to_string(body.size()) + " bytes>",
        debug);
}

// The update response as it may be shown: managed files can hold passwords and keys, so every
// "content" string of the "configs" entries is replaced by its size.
json withContentSizesOnly(const json& updates) {
    json shown = updates;
    if (!shown.is_object()) return shown;
    auto configs = shown.find("configs");
    if (configs == shown.end() || !(configs->is_array() || configs->is_object())) return shown;
    for (json& entry : *configs) {
        if (!entry.is_object()) continue;
        auto content = entry.find("content");
        if (content != entry.end() && content->is_string()) {
            *content =
                "<" + std::to_string(content->get_ref<const std::string&>().size()) + " bytes>";
        }
    }
    return shown;
}

}  // namespace

bool replaceFileContent(const std::string& path, const std::string& content, std::string& reason) {
    ResolvedPath target;
    if (!resolvePath(path, false, target, reason)) return false;
    WriteGroup group;
    group.creationMode = creationMode();
    group.random = seededGenerator();
    bool ok = prepareReplacement(group, target, path, content, reason);
    releaseResolved(target);
    if (ok) {
        makeGroupDurable(group);
        ok = commitReplacement(group, group.writes.front(), reason);
    }
    closeGroupDirectories(group);
    return ok;
}

std::string replacementRefusal(const std::string& path) {
    ResolvedPath target;
    std::string reason;
    if (!resolvePath(path, false, target, reason)) return reason;
    struct stat st {};
    bool exists = fstatat(target.directory, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    int error = errno;
    releaseResolved(target);
    if (exists) return S_ISREG(st.st_mode) ? "" : kNotRegularFile;
    return error == ENOENT ? "" : systemError(error);
}

bool isEmptyDocument(const json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

std::string hashFile(const std::string& path) {
    if (!isUsablePath(path)) return "";
    // Non-blocking, so that opening a FIFO does not wait for a writer; O_NOCTTY, so that a
    // terminal does not become the agent's, whose hang-up would then kill it. Only regular
    // files and directories (which read as empty) are read: a device such as /dev/zero never
    // ends. Neither are the kernel's files on procfs and sysfs, which look regular but are no
    // configuration, and some of which read for ever (/proc/self/pagemap: hundreds of GB).
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st {};
    struct statfs fs {};
    // procfs and sysfs have device numbers of major 0, as every file system without a block
    // device does; asking only for those spares the common case a system call per file.
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
        (major(st.st_dev) == 0 &&
         (fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC))) {
        close(fd);
        return "";
    }

    SHA_CTX context;
    SHA1_Init(&context);
    // The kernel's copy into a buffer that is not cache-line aligned can take up to three times
    // as long, and the copy is a third of the time on a file in the page cache.
    alignas(64) unsigned char buffer[kFirstChunkSize];
    ssize_t got = readChunk(fd, buffer, sizeof buffer);
    // A failing read adds nothing: the digest covers the chunks read before it.
    if (got > 0) SHA1_Update(&context, buffer, static_cast<size_t>(got));
    if (got == static_cast<ssize_t>(sizeof buffer)) hashRest(fd, context);
    close(fd);

    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1_Final(digest, &context);
    return hexDigest(digest, sizeof digest);
}

std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hexDigest(digest, sizeof digest);
}

json fetchTrackedFiles(const std::string& server, const std::string& token, bool debug) {
    logMessage("DEBUG", "Requesting tracked files from: " + server, debug);
    RequestResult result = getRequest(server, token, kListFilesPath, debug, kJsonContentType);
    if (!result) {
        logMessage("ERROR",
                   "Failed to fetch tracked files from " + server + " (no response from server)",
                   debug);
        noteStageFailure("no response to the file-list request");
        return nullptr;
    }
    if (result->status != 200) {
        logMessage("ERROR",
                   "HTTP error " + std::to_string(result->status) +
                       " while fetching tracked files from " + server,
                   debug);
        noteStageFailure("HTTP " + std::to_string(result->status) + " to the file-list request");
        warnIfTokenRefused(result->status, debug);
        return nullptr;
    }
    return parseTrackedFiles(result->body, debug);
}

json parseTrackedFiles(const std::string& body, bool debug) {
    try {
        json document = parseJsonDocument(body);
        if (debug) logDump("DEBUG", "Received tracked files: ", document, debug);
        return document;
    } catch (const std::exception& e) {
        logParseError(e, body, debug);
        return nullptr;
    }
}

std::set<std::string> collectChangedPaths(const json& trackedFiles) {
    // at() raises the type error for a list that is no object (a non-empty array, a string, a
    // number); find() would quietly pass over it.
    if (!trackedFiles.is_object()) trackedFiles.at("tracked_files");

    std::set<std::string> changed;
    auto files = trackedFiles.find("tracked_files");
    if (files == trackedFiles.end()) return changed;
    // items() also walks an array (keys "0", "1", ...) and a lone value (one empty key).
    for (const auto& item : files->items()) {
        const std::string& path = item.key();
        const json& expected = item.value();
        std::string actual = hashFile(path);
        if (!expected.is_string() || expected.get_ref<const std::string&>() != actual) {
            changed.insert(path);
        }
    }
    return changed;
}

json fetchConfigUpdates(const std::string& server, const std::string& token,
                        const std::set<std::string>& changedPaths, bool debug) {
    if (changedPaths.empty()) {
        logMessage("INFO", "No updates required. Skipping request.", debug);
        return nullptr;
    }
    // The request is no more than its text once it is sent: with many files the document and the
    // text would otherwise sit beside the response while it is parsed, the stage's peak.
    std::string body;
    {
        json request = {{"files", changedPaths}};
        logDump("DEBUG", "Requesting updates for files: ", request, debug);
        body = request.dump();
    }
    RequestResult result =
        postRequest(server, token, kGetUpdatesPath, body, "application/json", debug);
    std::string().swap(body);
    if (!result) {
        logMessage("ERROR", "Failed to fetch updates from " + server + " (no response from server)",
                   debug);
        noteStageFailure("no response to the update request");
        return nullptr;
    }
    if (result->status != 200) {
        logMessage("ERROR",
                   "HTTP error " + std::to_string(result->status) +
                       " while fetching updates from " + server,
                   debug);
        noteStageFailure("HTTP " + std::to_string(result->status) + " to the update request");
        warnIfTokenRefused(result->status, debug);
        return nullptr;
    }
    return parseConfigUpdates(result->body, debug);
}

json parseConfigUpdates(const std::string& body, bool debug) {
    try {
        json document = parseJsonDocument(body);
        if (debug)
            logDump("DEBUG", "Received config updates: ", withContentSizesOnly(document), debug);
        return document;
    } catch (const std::exception& e) {
        logUpdateParseError(e, body, debug);
        noteStageFailure("the update answer is no valid JSON");
        return nullptr;
    }
}

void applyConfigUpdates(const json& updates, bool debug) {
    applyConfigUpdates(updates, debug, runCommand);
}

void setManagedPaths(const std::string& setting) { managedPaths = splitList(setting); }

std::string describeManagedPaths(const std::string& setting) {
    std::vector<std::string> entries = splitList(setting);
    if (entries.empty()) return "(any)";
    std::string shown, notes;
    for (const std::string& entry : entries) {
        shown += (shown.empty() ? "" : ",") + entry;
        if (entry[0] != '/') {
            notes += (notes.empty() ? " (" : "; ") + ("\"" + entry + "\"") +
                     " is no absolute path and matches nothing";
        }
    }
    return shown + (notes.empty() ? "" : notes + ")");
}

void applyConfigUpdates(const json& updates, bool debug, const CommandRunner& run) {
    if (isEmptyDocument(updates)) return;
    auto configs = updates.is_object() ? updates.find("configs") : updates.end();
    if (!updates.is_object() || configs == updates.end() || isEmptyDocument(*configs)) {
        logMessage("INFO", "No config updates needed. Skipping processing.", debug);
        return;
    }

    logMessage("DEBUG", "Processing received config updates...", debug);
    const bool limited = !managedPaths.empty();
    const std::vector<std::vector<std::string>> managed =
        limited ? resolveManagedDirectories() : std::vector<std::vector<std::string>>();
    WriteGroup group;
    group.debug = debug;
    group.creationMode = creationMode();
    group.random = seededGenerator();
    ParentDirectory parent;
    // The previous content of every file to be replaced, kept in one batch before any of them
    // is touched: nothing lost comes before up to date.
    const BackupPlan backups = backUpBeforeUpdates(*configs, debug);
    std::set<std::string> commands;
    try {
        // Iterating a json value walks an array's elements, an object's member values in name
        // order, and a lone value once.
        for (const json& entry : *configs) {
            if (!entry.is_object() || !entry.contains("target_path") ||
                !entry.contains("content") || !entry.contains("hash")) {
                logInOrder(group, "WARNING",
                           "Skipping invalid config update. Missing required fields.");
                continue;
            }
            // get<std::string>() raises the type error for a member that is no string; it
            // leaves the stage before anything of this entry is touched.
            const std::string targetPath = entry.at("target_path").get<std::string>();
            const std::string content = entry.at("content").get<std::string>();
            const std::string hash = entry.at("hash").get<std::string>();
            if (targetPath.empty() || content.empty()) {
                logInOrder(group, "WARNING", "Skipping config update with empty path or content.");
                continue;
            }

            ResolvedPath target;
            std::string reason;
            bool resolved = resolveTarget(targetPath, parent, target, reason);
            if (resolved && group.targets.count({target.key, target.name})) {
                // A second entry for a file still pending: the earlier content goes in place
                // first, so that this entry sees it as the file's, as it would one at a time.
                releaseResolved(target);
                commitGroup(group);
                resolved = resolveTarget(targetPath, parent, target, reason);
            }
            // A file that the walk found missing has no fingerprint; no need to ask again.
            const std::string currentHash =
                resolved && !target.exists ? std::string() : hashFile(targetPath);

            logInOrder(group, "DEBUG", "Checking file: " + targetPath);
            logInOrder(group, "DEBUG", "Current Hash: " + currentHash);
            logInOrder(group, "DEBUG", "New Hash: " + hash);
            if (currentHash == hash) {
                logInOrder(group, "INFO",
                           "No changes detected for " + targetPath + ". Skipping update.");
                releaseResolved(target);
                continue;
            }

            if (limited && (targetPath[0] != '/' || hasDotDotSegment(targetPath) ||
                            !isUnderManagedDirectory(target.location, managed))) {
                logInOrder(group, "ERROR",
                           "Refusing to write " + targetPath + ": outside managed_paths");
                ++cycleCounters().filesFailed;
                releaseResolved(target);
                continue;
            }
            // A file whose content could not be kept is left as it is in this cycle.
            std::string keptAs;
            if (!backupReady(backups, targetPath, currentHash, keptAs, debug)) {
                releaseResolved(target);
                continue;
            }
            if (!resolved || !prepareReplacement(group, target, targetPath, content, reason)) {
                logInOrder(group, "ERROR", "Failed to write to " + targetPath + ": " + reason);
                ++cycleCounters().filesFailed;
            } else {
                group.writes.back().keptAs = keptAs;
                group.targets.insert({target.key, target.name});
            }
            releaseResolved(target);

            // Collected whether or not the write succeeded: the command belongs to the entry.
            auto command = entry.find("post_update_command");
            if (command != entry.end() && !command->is_null()) {
                std::string text = command->get<std::string>();
                if (!text.empty()) commands.insert(text);
            }
            if (groupIsFull(group)) commitGroup(group);
        }
    } catch (...) {
        // What was written before a malformed member still goes in place, as it would have one
        // file at a time.
        closeFd(parent.fd);
        commitGroup(group);
        throw;
    }
    closeFd(parent.fd);
    commitGroup(group);

    for (const std::string& command : commands) {
        logMessage("INFO", "Executing post-update command: " + command, debug);
        run(command, debug);
    }
}
