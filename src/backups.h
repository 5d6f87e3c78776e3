// The backup store: the previous content of every managed file the agent replaces, kept under
// its SHA-1 in one directory, with an index of one line per backup, so that an operator can
// list and restore what a push overwrote.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "backup_index.h"

class ConfigParser;

// What the store keeps and where.
struct BackupSettings {
    // The defaults of backup_dir, backup_keep and backup_max_size, from the key table.
    BackupSettings();
    std::string dir;              // "" turns backups off
    size_t keep = 0;              // versions per path
    unsigned long long maxBytes;  // all blobs together
};

// The settings from `backup_dir`, `backup_keep` and `backup_max_size`; an invalid number is
// logged at WARNING and gives its default.
BackupSettings readBackupSettings(const ConfigParser& config, bool debug);

// Why value cannot serve as backup_dir, backup_keep or backup_max_size; "" when it can (and
// for any other key).
std::string backupSettingProblem(const std::string& key, const std::string& value);

// The outcome of keeping one file: ok with the SHA-1 kept ("" when there was no regular file
// to keep), or not ok with the cause.
struct KeepResult {
    bool ok = false;
    std::string sha1;
    std::string error;
    // Set (ok, no SHA-1) when the file was larger than backup_max_size, on disk or by its size,
    // and so not kept: its bytes; the caller says so with notKeptWarning.
    unsigned long long tooLarge = 0;
};

// The WARNING for a file not kept: "Not keeping the previous content of <path>: <n> bytes,
// more than backup_max_size".
std::string notKeptWarning(const std::string& path, unsigned long long bytes);

// One file to keep: fd is a descriptor of it opened through the same resolution as its write
// (-1: nothing to keep), nextSha1 the SHA-1 of what replaces it, currentSha1 its fingerprint as
// the caller just took it ("" when not known), which spares looking for it in the store by a
// second read.
struct KeepRequest {
    std::string path;
    int fd = -1;
    std::string nextSha1;
    std::string currentSha1;
};

// Stores the content of each file, read through its descriptor (from its start), in the store
// of settings with its mode and owner, makes all of it durable with one sync, then applies the
// retention. One result per file, in order (all failed with storeProblem's reason when the
// store may not be used). A file larger than backup_max_size is not kept
// (KeepResult::tooLarge); a copy that would leave the store's file system with less than 5 %
// or 64 MiB free fails. Blobs of a batch whose index line could not be written are removed.
//
// The content is read once: where currentSha1 is known the store takes that as the file's
// SHA-1. When the store has a blob by it whose content still has that SHA-1, the file is not
// read; when the store and the file share a file system and the file is root's, writable by
// nobody else, no set-id program and has no other name, the blob is a hard link of the file's
// inode (which the rename of its replacement leaves to the store alone); otherwise it is a
// copy (0600).
// A blob that no longer matches its name is reported, and never restored, by readBackup.
//
// With syncLater, nothing is synced here: *syncLater gets a descriptor of the store (the
// caller closes it) whose file system the caller syncs, with its own writes, before anything
// relies on what was kept; -1 when there was nothing to sync.
//
// With contentJudged (the caller's storeProblem found the store sound in this stage), only
// the directories are judged again, not the index and every blob: a stage of many batches
// would otherwise list the whole store once per batch.
std::vector<KeepResult> keepOpenFiles(const BackupSettings& settings,
                                      const std::vector<KeepRequest>& files,
                                      int* syncLater = nullptr, bool contentJudged = false);

// keepOpenFiles for (path, SHA-1 of the content replacing it) pairs, each path resolved as an
// update resolves it; a path that leads to no regular file that may be written has nothing to
// keep.
std::vector<KeepResult> keepCurrentContents(
    const BackupSettings& settings, const std::vector<std::pair<std::string, std::string>>& files);

// Why the store at dir may not be used; "" when it may, or does not exist yet and may be made.
// The store and every directory above it must be root's and writable by no group or other
// user (links among them only root's), and its index and every blob root's regular files
// with one link, writable by no group or other user: "<path> is owned by uid <n>, not root",
// "<path> is writable by group or others (mode <octal>)", "<path> has <n> links", "<path> is
// not a regular file", "refusing to follow a symbolic link owned by uid <n>". Nothing is
// changed to make it usable. keepOpenFiles, listBackups and readBackup refuse such a store
// with the same reason.
std::string storeProblem(const std::string& dir);

// The kept versions of path, newest first; false with the cause when the store may not be used
// or the index cannot be read (a store that does not exist yet holds no versions). With
// damage, one entry per version: "" when its blob is sound, else why it could not be restored
// (each blob is read, at most backup_max_size of it).
bool listBackups(const BackupSettings& settings, const std::string& path,
                 std::vector<BackupEntry>& versions, std::string& error,
                 std::vector<std::string>* damage = nullptr);

// The content stored under sha1, checked against it, reading at most backup_max_size of it;
// false with the cause otherwise.
bool readBackup(const BackupSettings& settings, const std::string& sha1, std::string& content,
                std::string& error);
