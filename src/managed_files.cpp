// Managed configuration files. The server holds the reference copies; the agent only sends
// paths and only ever receives content, and it never trusts a path or a shape it is handed.
#include "managed_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "backups.h"
#include "command_runner.h"
#include "log.h"
#include "server_api.h"

using nlohmann::json;

namespace {

const char kListFilesPath[] = "/api/agent/list-files";
const char kGetUpdatesPath[] = "/api/agent/get-updates";
const size_t kChunkSize = 8192;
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

bool writeAll(int fd, const std::string& data) {
    const char* at = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t put = write(fd, at, left);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += put;
        left -= static_cast<size_t>(put);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links in the last component of path until it names something that is no
// link, or nothing at all (a dangling link names the file that it would create). Directory
// components are left to the kernel. False when the links cannot be followed.
bool resolveFinalLinks(std::string& path) {
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISLNK(st.st_mode)) return true;
        std::string target(PATH_MAX + 1, '\0');
        ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) return false;
        target.resize(static_cast<size_t>(length));
        path = target[0] == '/' ? target : directoryOf(path) + "/" + target;
    }
    return false;
}

mode_t creationMode() {
    // umask(2) has no read-only form; the agent is single-threaded, so setting it back at once
    // leaves no window in which another file is created with the wrong mask.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// What names a temporary file of ours: ".<name>.kestro-" and six random characters.
const char kTempInfix[] = ".kestro-";
const size_t kTempRandomLength = 6;

// Removes the temporary files that an agent killed in the middle of a rewrite left beside the
// file, so that crashes do not pile them up in configuration directories. The agent is the
// only writer of these names.
void removeStaleTemporaries(const std::string& dir, const std::string& tempPrefix) {
    DIR* listing = opendir(dir.c_str());
    if (!listing) return;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.size() == tempPrefix.size() + kTempRandomLength &&
            name.compare(0, tempPrefix.size(), tempPrefix) == 0 && entry->d_type != DT_DIR) {
            unlinkat(dirfd(listing), name.c_str(), 0);
        }
    }
    closedir(listing);
}

}  // namespace

// A reader sees either the old file or the whole new one, never a part: a temporary file
// beside it, given the old file's mode, owner and group, flushed to disk, then renamed over
// it. On failure the temporary file is removed and the old file is untouched.
bool replaceFileContent(const std::string& path, const std::string& content) {
    if (!isUsablePath(path)) return false;
    std::string target = path;
    if (!resolveFinalLinks(target)) return false;

    struct stat old {};
    bool exists = stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return false;
    // Renaming over a device or a FIFO would swap it for a plain file; a directory cannot be
    // replaced by a file at all.
    if (exists && !S_ISREG(old.st_mode)) return false;

    std::string dir = directoryOf(target);
    std::string tempPrefix = "." + baseNameOf(target) + kTempInfix;
    removeStaleTemporaries(dir, tempPrefix);
    std::string temp = dir + "/" + tempPrefix + "XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;

    bool ok = writeAll(fd, content);
    if (ok && exists) {
        struct stat mine {};
        ok = fstat(fd, &mine) == 0;
        // chown drops the set-user-ID and set-group-ID bits, so the mode comes after it.
        if (ok && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
            ok = fchown(fd, old.st_uid, old.st_gid) == 0;
        }
        ok = ok && fchmod(fd, old.st_mode & 07777) == 0;
    } else if (ok) {
        ok = fchmod(fd, creationMode()) == 0;
    }
    // After the owner and mode, so that a crash cannot bring back the file under the temporary
    // file's owner and mode.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }

    // Makes the rename itself survive a crash. The new file is in place whatever this says,
    // so a failure here is no failure of the update.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

std::string replacementRefusal(const std::string& path) {
    if (!isUsablePath(path)) return "unusable path";
    std::string target = path;
    if (!resolveFinalLinks(target)) return "its symbolic links cannot be followed";
    struct stat st {};
    if (stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return "not a regular file";
    } else if (errno != ENOENT) {
        return strerror(errno);
    }
    std::string dir = directoryOf(target);
    if (stat(dir.c_str(), &st) != 0) return dir + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (access(dir.c_str(), W_OK) != 0) return dir + ": " + strerror(errno);
    return "";
}

namespace {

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

bool isEmptyDocument(const json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

std::string hashFile(const std::string& path) {
    if (!isUsablePath(path)) return "";
    // Non-blocking, so that opening a FIFO does not wait for a writer. Only regular files and
    // directories (which read as empty) are read: a device such as /dev/zero never ends.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        close(fd);
        return "";
    }

    SHA_CTX context;
    SHA1_Init(&context);
    // The kernel's copy into a buffer that is not cache-line aligned can take up to three times
    // as long, and the copy is a third of the time on a file in the page cache.
    alignas(64) unsigned char buffer[kChunkSize];
    for (bool first = true;; first = false) {
        ssize_t got = readChunk(fd, buffer, sizeof buffer);
        // A failing read adds nothing: the digest covers the chunks read before it.
        if (got < 0) break;
        SHA1_Update(&context, buffer, static_cast<size_t>(got));
        if (static_cast<size_t>(got) < sizeof buffer) break;
        // A wider read-ahead pays off only for a file of more than one chunk; most managed
        // files fit in one, and the call would cost them a system call each.
        if (first) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    close(fd);

    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1_Final(digest, &context);
    return hexDigest(digest, sizeof digest);
}

json fetchTrackedFiles(const std::string& server, const std::string& token, bool debug) {
    logMessage("DEBUG", "Requesting tracked files from: " + server, debug);
    RequestResult result = getRequest(server, token, kListFilesPath, true);
    if (!result) {
        logMessage("ERROR",
                   "Failed to fetch tracked files from " + server + " (no response from server)",
                   debug);
        return nullptr;
    }
    if (result->status != 200) {
        logMessage("ERROR",
                   "HTTP error " + std::to_string(result->status) +
                       " while fetching tracked files from " + server,
                   debug);
        return nullptr;
    }
    return parseTrackedFiles(result->body, debug);
}

json parseTrackedFiles(const std::string& body, bool debug) {
    try {
        json document = json::parse(body);
        if (debug) logMessage("DEBUG", "Received tracked files: " + document.dump(4), debug);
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
    json request = {{"files", changedPaths}};
    logMessage("DEBUG", "Requesting updates for files: " + request.dump(4), debug);

    RequestResult result =
        postRequest(server, token, kGetUpdatesPath, request.dump(), "application/json", true);
    if (!result) {
        logMessage("ERROR", "Failed to fetch updates from " + server + " (no response from server)",
                   debug);
        return nullptr;
    }
    if (result->status != 200) {
        logMessage("ERROR",
                   "HTTP error " + std::to_string(result->status) +
                       " while fetching updates from " + server,
                   debug);
        return nullptr;
    }
    return parseConfigUpdates(result->body, debug);
}

json parseConfigUpdates(const std::string& body, bool debug) {
    try {
        json document = json::parse(body);
        if (debug) {
            logMessage("DEBUG",
                       "Received config updates: " + withContentSizesOnly(document).dump(4), debug);
        }
        return document;
    } catch (const std::exception& e) {
        logUpdateParseError(e, body, debug);
        return nullptr;
    }
}

void applyConfigUpdates(const json& updates, bool debug) {
    applyConfigUpdates(updates, debug, runCommand);
}

void applyConfigUpdates(const json& updates, bool debug, const CommandRunner& run) {
    if (isEmptyDocument(updates)) return;
    auto configs = updates.is_object() ? updates.find("configs") : updates.end();
    if (!updates.is_object() || configs == updates.end() || isEmptyDocument(*configs)) {
        logMessage("INFO", "No config updates needed. Skipping processing.", debug);
        return;
    }

    logMessage("DEBUG", "Processing received config updates...", debug);
    // Backup hook (1 of 3): the previous content of every file to be replaced, kept in one batch.
    const BackupPlan backups = backUpBeforeUpdates(*configs, debug);
    std::set<std::string> commands;
    // Iterating a json value walks an array's elements, an object's member values in name
    // order, and a lone value once.
    for (const json& entry : *configs) {
        if (!entry.is_object() || !entry.contains("target_path") || !entry.contains("content") ||
            !entry.contains("hash")) {
            logMessage("WARNING", "Skipping invalid config update. Missing required fields.",
                       debug);
            continue;
        }
        // get<std::string>() raises the type error for a member that is no string; it leaves
        // the stage before anything of this entry is touched.
        const std::string targetPath = entry.at("target_path").get<std::string>();
        const std::string content = entry.at("content").get<std::string>();
        const std::string hash = entry.at("hash").get<std::string>();
        const std::string currentHash = hashFile(targetPath);

        if (targetPath.empty() || content.empty()) {
            logMessage("WARNING", "Skipping config update with empty path or content.", debug);
            continue;
        }

        logMessage("DEBUG", "Checking file: " + targetPath, debug);
        logMessage("DEBUG", "Current Hash: " + currentHash, debug);
        logMessage("DEBUG", "New Hash: " + hash, debug);
        if (currentHash == hash) {
            logMessage("INFO", "No changes detected for " + targetPath + ". Skipping update.",
                       debug);
            continue;
        }

        // Backup hook (2 of 3): a file whose content could not be kept is left as it is.
        std::string keptAs;
        if (!backupReady(backups, targetPath, currentHash, keptAs, debug)) continue;

        if (replaceFileContent(targetPath, content)) {
            logMessage("INFO", "Updated " + targetPath, debug);
            // Backup hook (3 of 3).
            if (!keptAs.empty())
                logMessage("INFO", "Previous content of " + targetPath + " kept as " + keptAs,
                           debug);
        } else {
            logMessage("ERROR", "Failed to write to " + targetPath, debug);
        }

        // Collected whether or not the write succeeded: the command belongs to the entry.
        auto command = entry.find("post_update_command");
        if (command != entry.end() && !command->is_null()) {
            std::string text = command->get<std::string>();
            if (!text.empty()) commands.insert(text);
        }
    }

    for (const std::string& command : commands) {
        logMessage("INFO", "Executing post-update command: " + command, debug);
        run(command, debug);
    }
}
