// The index of the backup store: the line of each kept version, read and written through the
// descriptor of the store's directory, which the caller holds locked.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The prefix of a blob or index being written, which a later run may remove as left over.
constexpr char kBackupTempPrefix[] = ".tmp-";

// One line of the index: a version of path kept before it was replaced.
struct BackupEntry {
    long long time = 0;  // seconds since the epoch
    std::string path;
    std::string oldSha1;  // the kept content
    std::string newSha1;  // what replaced it, "-" when not known
    unsigned long long size = 0;
    // The kept file's mode and owner, which a restore gives it back; index lines from before
    // they were recorded read as a file private to root.
    unsigned mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Whether text is a SHA-1 as the store names its blobs: 40 lower-case hex digits.
bool isSha1(const std::string& text);

// The index line of entry, with its line feed; the path escaped so the line stays one line.
std::string formatEntry(const BackupEntry& entry);

// Reads the index of the store open as storeFd into entries, leaving out lines that are not
// ours and a last line a crash cut short; no index is an empty one. False, with the cause in
// error, when it cannot be opened or read.
bool readIndex(int storeFd, std::vector<BackupEntry>& entries, std::string& error);

// Appends lines (formatEntry's, possibly several) to the index, synced when syncNow. False,
// with the cause in error, when it cannot be opened or written.
bool appendToIndex(int storeFd, const std::string& lines, bool syncNow, std::string& error);

// Replaces the index with entries: temporary file, flush, rename, directory flush. False, with
// the cause in error, when that fails; the old index is then left whole.
bool rewriteIndex(int storeFd, const std::vector<BackupEntry>& entries, std::string& error);
