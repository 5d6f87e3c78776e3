// The operator's side of the backup store: listing and restoring kept versions.
#pragma once

#include <string>
#include <vector>

#include "backups.h"

// `--backups <path>`: prints the kept versions of path (time, SHA-1, size) in the store of
// settings, newest first. Returns the exit status: 0, or 1 when the store cannot be read.
int printBackups(const std::string& path, const BackupSettings& settings);

// `--restore <path> [<sha1>]`: writes the chosen version (a unique prefix of a kept SHA-1 of
// path; the newest without one) back to path with the managed-file write and the mode and
// owner it was kept with, after keeping the content it replaces. The path is resolved as an
// update resolves it, and refused where an update would be ("Refusing to restore <path>:
// <reason>"), outside managedPaths too (managed_paths; none: no limit). Says what it did on
// standard output and in the log; returns 0, or 1.
int restoreBackup(const std::string& path, const std::string& sha1Prefix, bool debug,
                  const BackupSettings& settings, const std::vector<std::string>& managedPaths);
