// The operator's side of the backup store: `--backups` lists the kept versions of a path,
// `--restore` writes one back along the road an update takes.
#include "backup_restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "backups.h"
#include "file_io.h"
#include "file_writer.h"
#include "fingerprint.h"
#include "log.h"
#include "path_resolver.h"

namespace {

std::string localTime(long long seconds) {
    time_t when = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

int printBackups(const std::string& path, const BackupSettings& settings) {
    std::vector<BackupEntry> versions;
    std::vector<std::string> damage;
    std::string error;
    const std::string shown = printable(path);
    // Asking for damage makes listBackups read and hash each version's blob, so a long history
    // costs as many reads; damage[i] then belongs to versions[i], empty when the blob is sound.
    if (!listBackups(settings, path, versions, error, &damage)) {
        std::fprintf(stderr, "Cannot list the kept versions of %s: %s\n", shown.c_str(),
                     printable(error).c_str());
        return 1;
    }
    if (versions.empty()) {
        std::printf("No kept versions of %s\n", shown.c_str());
        return 0;
    }
    for (size_t i = 0; i < versions.size(); ++i) {
        const BackupEntry& version = versions[i];
        // A version that --restore would refuse says so where it is listed.
        const std::string note =
            damage[i].empty() ? "" : "  (cannot be restored: " + damage[i] + ")";
        std::printf("%s  %s  %llu%s\n", localTime(version.time).c_str(), version.oldSha1.c_str(),
                    version.size, printable(note).c_str());
    }
    return 0;
}

// The target stays untouched until the chosen content is in memory and checked, and keepOpenFiles
// has dealt with the current one. The store's lock is not held across the steps: listBackups,
// readBackup and keepOpenFiles each take and drop it, and holding it here would block them.
int restoreBackup(const std::string& path, const std::string& sha1Prefix, bool debug,
                  const BackupSettings& settings, const std::vector<std::string>& managedPaths) {
    const std::string shown = printable(path);
    auto say = [&](const std::string& what, const std::string& why) {
        std::fprintf(stderr, "%s %s: %s\n", what.c_str(), shown.c_str(), printable(why).c_str());
        logMessage("ERROR", what + " " + path + ": " + why, debug);
        return 1;
    };
    auto refuse = [&](const std::string& why) { return say("Cannot restore", why); };
    if (settings.dir.empty()) return refuse("backups are turned off (backup_dir is empty)");

    std::vector<BackupEntry> versions;
    std::string error;
    if (!listBackups(settings, path, versions, error)) return refuse(error);
    const BackupEntry* chosen = nullptr;
    for (const BackupEntry& version : versions) {
        // An empty prefix matches each version; one longer than 40 digits matches none.
        if (version.oldSha1.compare(0, sha1Prefix.size(), sha1Prefix) != 0) continue;
        // Versions come newest first. The same content kept at times 100 and 300 is no ambiguity:
        // the entry of 300 is chosen, with its mode and owner. Two different SHA-1s under one
        // prefix are refused.
        if (chosen && chosen->oldSha1 != version.oldSha1) {
            return refuse("more than one kept version starts with " + sha1Prefix);
        }
        if (!chosen) chosen = &version;
        // Going on could meet older, different content and be refused as ambiguous.
        if (sha1Prefix.empty()) break;  // the newest
    }
    if (!chosen) {
        return refuse(sha1Prefix.empty() ? "no version of it is kept"
                                         : "no kept version of it starts with " + sha1Prefix);
    }
    std::string content;
    // Read before keepOpenFiles runs, since the retention at its end may drop this very version.
    if (!readBackup(settings, chosen->oldSha1, content, error)) return refuse(error);

    // The road of an update: where an update would refuse to write, so does the restore.
    ResolvedPath target;
    if (!resolvePath(path, false, target, error)) return say("Refusing to restore", error);
    // Frees the descriptor and the resolved path on each return below.
    struct Release {
        ResolvedPath& target;
        int fd = -1;
        ~Release() {
            closeFd(fd);
            releaseResolved(target);
        }
    } release{target};
    if (liesOutsideManagedPaths(path, target, resolveManagedDirectories(managedPaths))) {
        return say("Refusing to restore", "outside managed_paths");
    }
    // A missing target is no error: fd stays -1, current is "", nothing is kept, and the write
    // goes ahead.
    if (target.exists && (release.fd = openResolvedFile(target)) < 0) {
        return say("Refusing to restore", systemError(errno));
    }
    std::string current = release.fd >= 0 ? hashDescriptor(release.fd) : "";
    if (current == chosen->oldSha1) {
        std::printf("%s already holds %s\n", shown.c_str(), chosen->oldSha1.c_str());
        return 0;
    }
    // Hands over the descriptor just hashed, so the file kept is the one resolved above. The
    // chosen SHA-1 becomes the new-content field of the index line, and one request gives exactly
    // one result for front().
    KeepResult kept =
        keepOpenFiles(settings, {{path, release.fd, chosen->oldSha1, current}}).front();
    if (!kept.ok) return refuse("cannot back up its current content: " + kept.error);
    // Too large still counts as ok, so the restore goes on with no copy of the replaced content; a
    // copy that failed stops it above.
    if (kept.tooLarge) logMessage("WARNING", notKeptWarning(path, kept.tooLarge), debug);
    const FileAttributes as{static_cast<mode_t>(chosen->mode), chosen->uid, chosen->gid};
    if (std::string reason; !replaceResolvedFile(target, path, content, &as, reason)) {
        return refuse("cannot write it: " + reason);
    }
    // Empty when there was no file or it was too large to keep.
    if (!kept.sha1.empty()) {
        std::printf("Previous content of %s kept as %s\n", shown.c_str(), kept.sha1.c_str());
        logMessage("INFO", "Previous content of " + path + " kept as " + kept.sha1, debug);
    }
    std::printf("Restored %s to %s\n", shown.c_str(), chosen->oldSha1.c_str());
    logMessage("INFO", "Restored " + path + " to " + chosen->oldSha1, debug);
    return 0;
}
