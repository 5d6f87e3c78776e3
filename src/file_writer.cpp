// The writer: new contents written beside their targets, made durable as a group, then renamed
// into place in entry order, so that a crash leaves every file whole, old or new.
#include "file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "file_io.h"
#include "log.h"

namespace {

mode_t currentUmask() {
    // umask(2) has no read-only form; the agent is single-threaded, so setting it back at once
    // leaves no window in which another file is created with the wrong mask.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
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

// Writes that a group holds before it commits: the held lines, the open directories and the
// memory stay bounded however many files a response brings.
const size_t kGroupWrites = 1024;
const size_t kGroupDirectories = 64;
const size_t kGroupHeldBytes = 1 << 20;

}  // namespace

void logInOrder(WriteGroup& group, const char* level, const std::string& message) {
    if (group.writes.empty()) {
        logMessage(level, message, group.debug);
        return;
    }
    group.heldBytes += message.size();
    group.held.emplace_back(level, message);
}

namespace {

// The group's lines in entry order, written out together once the renames are done.
using LogLines = std::vector<std::pair<const char*, std::string>>;

void releaseHeld(WriteGroup& group, LogLines& out, size_t& next, size_t upTo) {
    for (; next < upTo; ++next) out.push_back(std::move(group.held[next]));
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
    // What a new file here is created with, known once for the directory rather than asked
    // of each file: our user, and the directory's group where it is set-group-ID.
    struct stat st {};
    if (fstat(directory.fd, &st) != 0) {
        reason = systemError(errno);
        closeFd(directory.fd);
        return false;
    }
    directory.newUid = geteuid();
    directory.newGid = (st.st_mode & S_ISGID) ? st.st_gid : getegid();
    directory.defaultAcl = fgetxattr(directory.fd, "system.posix_acl_default", nullptr, 0) >= 0;
    sweepStaleTemporaries(group, directory.fd, key);
    index = group.directories.size();
    group.directories.push_back(directory);
    group.directoryIndex[key] = index;
    return true;
}

}  // namespace

// Step one of a replacement: the new content in a new temporary file beside the target, with
// the owner, group and mode of as when given, else the old file's (a new file's mode when there
// is none), closed but not yet durable. On failure nothing of it is left.
bool prepareReplacement(WriteGroup& group, const ResolvedPath& target, const std::string& path,
                        std::string_view content, const FileAttributes* as, std::string& reason) {
    size_t index = 0;
    if (!openWriteDirectory(group, target.directory, target.key, index, reason)) return false;
    const WriteDirectory& directory = group.directories[index];
    auto legacy = group.legacyTemps.find(target.key);
    if (legacy != group.legacyTemps.end()) {
        auto range = legacy->second.equal_range(target.name);
        for (auto it = range.first; it != range.second; ++it)
            unlinkat(directory.fd, it->second.c_str(), 0);
        legacy->second.erase(range.first, range.second);
    }

    FileAttributes wanted;
    bool keepsAttributes = as || target.exists;
    if (target.exists) {
        wanted = {target.old.st_mode & 07777, target.old.st_uid, target.old.st_gid};
    }
    if (as) wanted = *as;
    bool needsChown =
        keepsAttributes && (wanted.uid != directory.newUid || wanted.gid != directory.newGid);
    // Created with its final mode where the umask leaves it whole; chown drops the
    // set-user-ID and set-group-ID bits, so those come after it.
    mode_t openMode = keepsAttributes ? (wanted.mode & 0777) : 0666;
    bool needsChmod = directory.defaultAcl ||
                      (keepsAttributes && ((wanted.mode & 07000) || (openMode & group.mask)));

    std::string tempName;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tempName = randomTempName(group.random);
        fd = openat(directory.fd, tempName.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, openMode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        reason = systemError(errno);
        return false;
    }

    int error = writeAll(fd, content.data(), content.size()) ? 0 : errno;
    if (!error && needsChown && fchown(fd, wanted.uid, wanted.gid) != 0) error = errno;
    mode_t finalMode = keepsAttributes ? wanted.mode & 07777 : group.creationMode;
    if (!error && needsChmod && fchmod(fd, finalMode) != 0) error = errno;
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
    write.heldBefore = group.held.size();
    group.writes.push_back(std::move(write));
    return true;
}

namespace {

// Step two: every temporary file of the group on disk, with its owner and mode, before any
// rename. One syncfs per file system costs one journal commit for the whole group, where an
// fsync per file cost one each. A file system that reports an error fails its writes.
void makeGroupDurable(WriteGroup& group) {
    std::map<dev_t, std::string> failures;
    for (const WriteDirectory& directory : group.directories) {
        if (failures.count(directory.device)) continue;
        failures[directory.device] = syncfs(directory.fd) == 0 ? "" : systemError(errno);
    }
    // A backup not on disk is no backup: the files it keeps are not replaced.
    std::string backupFailure;
    for (const auto& [device, held] : group.alsoDurable) {
        auto known = failures.find(device);
        std::string failure = known != failures.end() ? known->second
                              : syncfs(held->fd) == 0 ? ""
                                                      : systemError(errno);
        failures[device] = failure;
        if (backupFailure.empty()) backupFailure = failure;
    }
    for (PendingWrite& write : group.writes) {
        write.failure = failures[group.directories[write.directory].device];
        if (write.failure.empty() && !write.keptAs.empty() && !backupFailure.empty()) {
            write.failure = "cannot flush the backup directory: " + backupFailure;
        }
    }
}

// Step three: the durable new content renamed over its target, in the directory that was
// resolved and checked. The old file stays when it fails.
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

}  // namespace

// Makes the group's renames durable (one fsync per directory) and logs every outcome in entry
// order, with the held lines, in one write once the renames are done. A failed directory sync is no
// failure of the update: the new files are in place whatever it says.
void commitGroup(WriteGroup& group) {
    if (!group.writes.empty()) makeGroupDurable(group);
    size_t next = 0;
    LogLines lines;
    lines.reserve(group.held.size() + 2 * group.writes.size());
    for (const PendingWrite& write : group.writes) {
        releaseHeld(group, lines, next, write.heldBefore);
        std::string reason;
        if (commitReplacement(group, write, reason)) {
            lines.emplace_back("INFO", "Updated " + write.path);
            ++group.updated;
            if (!write.keptAs.empty()) {
                lines.emplace_back(
                    "INFO", "Previous content of " + write.path + " kept as " + write.keptAs);
            }
        } else {
            lines.emplace_back("ERROR", "Failed to write to " + write.path + ": " + reason);
            ++group.failed;
        }
    }
    releaseHeld(group, lines, next, group.held.size());
    logMessages(lines, group.debug);
    closeGroupDirectories(group);
    group.directoryIndex.clear();
    group.writes.clear();
    group.held.clear();
    group.heldBytes = 0;
}

void syncWithGroup(WriteGroup& group, int fd) {
    auto held = std::make_shared<HeldFd>(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) st.st_dev = 0;
    group.alsoDurable.emplace(st.st_dev, std::move(held));
}

bool groupIsFull(const WriteGroup& group) {
    return group.writes.size() >= kGroupWrites || group.directories.size() >= kGroupDirectories ||
           group.heldBytes >= kGroupHeldBytes;
}

WriteGroup startWriteGroup(bool debug) {
    WriteGroup group;
    group.debug = debug;
    group.mask = currentUmask();
    group.creationMode = 0666 & ~group.mask;
    group.random = seededGenerator();
    return group;
}

bool replaceResolvedFile(const ResolvedPath& target, const std::string& path,
                         const std::string& content, const FileAttributes* as,
                         std::string& reason) {
    WriteGroup group = startWriteGroup(false);
    bool ok = prepareReplacement(group, target, path, content, as, reason);
    if (ok) {
        makeGroupDurable(group);
        ok = commitReplacement(group, group.writes.front(), reason);
    }
    closeGroupDirectories(group);
    return ok;
}

bool replaceFileContent(const std::string& path, const std::string& content, std::string& reason) {
    ResolvedPath target;
    if (!resolvePath(path, false, target, reason)) return false;
    bool ok = replaceResolvedFile(target, path, content, nullptr, reason);
    releaseResolved(target);
    return ok;
}
