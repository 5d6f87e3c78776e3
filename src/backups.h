// The backup store: the previous content of every managed file the agent replaces, kept under
// its SHA-1 in one directory, with an index of one line per backup, so that an operator can
// list and restore what a push overwrote.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

class ConfigParser;

// Where the store lives unless `backup_dir` says otherwise.
extern const char kDefaultBackupDir[];

// What the store keeps and where.
struct BackupSettings {
    std::string dir = kDefaultBackupDir;         // "" turns backups off
    size_t keep = 10;                            // versions per path
    unsigned long long maxBytes = 256ull << 20;  // all blobs together
};

// The settings from `backup_dir`, `backup_keep` and `backup_max_size`; an invalid number is
// logged at WARNING and gives its default.
BackupSettings readBackupSettings(const ConfigParser& config, bool debug);

// Why value cannot serve as backup_dir, backup_keep or backup_max_size; "" when it can (and
// for any other key).
std::string backupSettingProblem(const std::string& key, const std::string& value);

// Sets the settings the managed-files stage uses; the entry point calls it once at start-up.
void setBackupSettings(const BackupSettings& settings);

// The settings set by setBackupSettings (the defaults until then).
const BackupSettings& backupSettings();

// One line of the index: a version of path kept before it was replaced.
struct BackupEntry {
    long long time = 0;  // seconds since the epoch
    std::string path;
    std::string oldSha1;  // the kept content
    std::string newSha1;  // what replaced it, "-" when not known
    unsigned long long size = 0;
};

// The outcome of keeping one file: ok with the SHA-1 kept ("" when there was no regular file
// to keep), or not ok with the cause.
struct KeepResult {
    bool ok = false;
    std::string sha1;
    std::string error;
};

// Stores the current content of each (path, SHA-1 of the content replacing it) in the store
// of settings, makes all of it durable with one sync, then applies the retention. A file that
// does not exist or is no regular file has nothing to keep. One result per file, in order.
// currentSha1s, when given, holds each file's fingerprint as the caller just took it, which
// spares reading the file once more to look for it in the store.
std::vector<KeepResult> keepCurrentContents(
    const BackupSettings& settings, const std::vector<std::pair<std::string, std::string>>& files,
    const std::vector<std::string>& currentSha1s = {});

// The kept versions of path, newest first; false with the cause when the index cannot be read
// (a store that does not exist yet holds no versions).
bool listBackups(const BackupSettings& settings, const std::string& path,
                 std::vector<BackupEntry>& versions, std::string& error);

// The content stored under sha1, checked against it; false with the cause otherwise.
bool readBackup(const BackupSettings& settings, const std::string& sha1, std::string& content,
                std::string& error);

// What the managed-files stage kept before a cycle's replacements: path -> SHA-1 kept, or
// path -> the cause of the failure.
struct BackupPlan {
    std::map<std::string, std::string> kept;
    std::map<std::string, std::string> failed;
};

// Keeps, in one batch with the process's settings, every existing file that the "configs" of
// an update would replace (entries checked as applyConfigUpdates checks them, stopping where
// it would stop). Empty when backups are off. Never throws.
BackupPlan backUpBeforeUpdates(const nlohmann::json& configs, bool debug);

// Called just before path (now of currentSha1) is replaced: true when it may be replaced, with
// keptAs the SHA-1 its content is kept under ("" when there was nothing to keep). A file
// that changed since the plan was made is kept again now. On failure logs the ERROR line and
// returns false: the file must not be replaced in this cycle.
bool backupReady(const BackupPlan& plan, const std::string& path, const std::string& currentSha1,
                 std::string& keptAs, bool debug);

// `--backups <path>`: prints the kept versions of path (time, SHA-1, size), newest first.
// Returns the exit status: 0, or 1 when the store cannot be read.
int printBackups(const std::string& path);

// `--restore <path> [<sha1>]`: writes the chosen version (a unique prefix of a kept SHA-1 of
// path; the newest without one) back to path with the managed-file write, after keeping the
// content it replaces. Says what it did on standard output and in the log; returns 0, or 1.
int restoreBackup(const std::string& path, const std::string& sha1Prefix, bool debug);
