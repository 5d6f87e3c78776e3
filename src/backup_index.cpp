// The index of the backup store: one line per kept version (the format is described with the
// store's layout in backups.cpp), read whole and appended to or rewritten under the store's lock.
#include "backup_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "file_io.h"

namespace {

const char kIndexName[] = "index";

// The path as it may stand on one index line: control bytes, DEL and the backslash as \xHH.
std::string escapePath(const std::string& path) { return printable(path, "", "\\"); }

// Undoes escapePath. False for a backslash that does not begin a whole \xHH, which makes
// parseEntry drop the line rather than yield a wrong path.
bool unescapePath(const std::string& text, std::string& path) {
    path.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            path.push_back(text[i]);
            continue;
        }
        if (i + 3 >= text.size()) return false;
        if (text[i + 1] != 'x') return false;
        char* end = nullptr;
        std::string hex = text.substr(i + 2, 2);
        long value = std::strtol(hex.c_str(), &end, 16);
        // strtol stops at the first character that is no hex digit: "\x4g" leaves end on the g and
        // is refused.
        if (hex.size() != 2 || *end != '\0') return false;
        path.push_back(static_cast<char>(value));
        i += 3;
    }
    return true;
}

// The "\m<mode>:<uid>:<gid>" field of an index line.
bool parseAttributes(const std::string& field, BackupEntry& entry) {
    unsigned mode = 0, uid = 0, gid = 0;
    char end = 0;
    // The trailing %c matches only when something follows the gid, so a count of exactly 3 means
    // the whole field was read: "\m0644:0:0x" gives 4.
    if (std::sscanf(field.c_str(), "\\m%o:%u:%u%c", &mode, &uid, &gid, &end) != 3) return false;
    if (mode > 07777) return false;
    entry.mode = mode;
    entry.uid = static_cast<uid_t>(uid);
    entry.gid = static_cast<gid_t>(gid);
    return true;
}

// One index line; false for a line that is not one of ours (it is then left out).
bool parseEntry(const std::string& line, BackupEntry& entry) {
    size_t at = 0;
    std::string fields[4];
    // Takes time, old SHA-1, new SHA-1 and size, each ended by one space. at is left just past the
    // fourth space, so the rest of the line may itself hold spaces.
    for (std::string& field : fields) {
        size_t space = line.find(' ', at);
        if (space == std::string::npos) return false;
        field = line.substr(at, space - at);
        at = space + 1;
    }
    if (!isSha1(fields[1]) || !(isSha1(fields[2]) || fields[2] == "-")) return false;
    char* end = nullptr;
    // The conversions report overflow through errno, and success does not reset it; one clearing
    // serves both, as a failed first one returns.
    errno = 0;
    entry.time = std::strtoll(fields[0].c_str(), &end, 10);
    if (fields[0].empty() || *end != '\0' || errno != 0) return false;
    entry.size = std::strtoull(fields[3].c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, so "-1" would become a huge size.
    if (fields[3].empty() || *end != '\0' || errno != 0 || fields[3][0] == '-') return false;
    entry.oldSha1 = fields[1];
    entry.newSha1 = fields[2];
    if (line.compare(at, 2, "\\m") == 0) {
        size_t space = line.find(' ', at);
        if (space == std::string::npos) return false;
        if (!parseAttributes(line.substr(at, space - at), entry)) return false;
        at = space + 1;
    }
    return unescapePath(line.substr(at), entry.path) && !entry.path.empty();
}

}  // namespace

// A text that passes holds no slash or dot, so it can stand as a file name inside the store;
// storeContentProblem also tells blobs from other names by it.
bool isSha1(const std::string& text) {
    if (text.size() != 40) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string formatEntry(const BackupEntry& entry) {
    char attributes[64];
    // The longest text, "\m7777:4294967295:4294967295", takes 28 characters. The mask keeps the
    // mode within what parseAttributes accepts.
    std::snprintf(attributes, sizeof attributes, "\\m%04o:%u:%u", entry.mode & 07777,
                  static_cast<unsigned>(entry.uid), static_cast<unsigned>(entry.gid));
    return std::to_string(entry.time) + " " + entry.oldSha1 + " " + entry.newSha1 + " " +
           std::to_string(entry.size) + " " + attributes + " " + escapePath(entry.path) + "\n";
}

// Entries come out in file order, oldest first as appended; applyRetention and listBackups walk
// them from the back to meet the newest first.
bool readIndex(int storeFd, std::vector<BackupEntry>& entries, std::string& error) {
    entries.clear();
    int fd = openat(storeFd, kIndexName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = "cannot open the backup index: " + systemError(errno);
        return false;
    }
    std::optional<std::string> read = readDescriptor(fd, SIZE_MAX);
    int cause = errno;
    close(fd);
    if (!read) {
        error = "cannot read the backup index: " + systemError(cause);
        return false;
    }
    const std::string& text = *read;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without its line feed is one a crash cut short.
        if (end == std::string::npos) break;
        BackupEntry entry;
        if (parseEntry(text.substr(at, end - at), entry)) entries.push_back(std::move(entry));
        at = end + 1;
    }
    return true;
}

bool appendToIndex(int storeFd, const std::string& lines, bool syncNow, std::string& error) {
    // A batch that added no version does not create the file.
    if (lines.empty()) return true;
    int fd =
        openat(storeFd, kIndexName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open the backup index: " + systemError(errno);
        return false;
    }
    // Without syncNow the lines may still be only in memory on return, and flushing is the
    // caller's part, as in keepOpenFiles.
    bool ok = writeAll(fd, lines) && (!syncNow || fdatasync(fd) == 0);
    int cause = ok ? 0 : errno;
    // close can be the first to report a failed write; an earlier failure keeps its own cause.
    if (close(fd) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    if (!ok) error = "cannot write the backup index: " + systemError(cause);
    return ok;
}

bool rewriteIndex(int storeFd, const std::vector<BackupEntry>& entries, std::string& error) {
    std::string text;
    for (const BackupEntry& entry : entries) text += formatEntry(entry);
    FileReplacement how;
    how.mode = 0600;
    how.durable = true;
    // The prefix by which removeStaleTemporaries finds the file if a crash comes before the
    // rename.
    how.temporaryPrefix = kBackupTempPrefix;
    if (replaceFileAt(storeFd, kIndexName, text, how) != ReplaceFailure::None) {
        error = "cannot rewrite the backup index: " + systemError(errno);
        return false;
    }
    return true;
}
