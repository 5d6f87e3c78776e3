// Managed configuration files: fingerprints, the server's tracked-file list, the update
// request for the files that differ, and the writing of their new content.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

#include "command_runner.h"

// True for a JSON null, an object without members or an array without elements: what a
// failed fetch returns, and what the stage treats like it.
bool isEmptyDocument(const nlohmann::json& value);

// SHA-1 of the file's bytes as 40 lower-case hex digits; "" when the file cannot be opened or
// is no regular file or directory, or lies on procfs or sysfs.
std::string hashFile(const std::string& path);

// SHA-1 of the bytes as 40 lower-case hex digits, the fingerprint hashFile gives a file.
std::string sha1Hex(const std::string& bytes);

// GET "/api/agent/list-files"; the parsed document, or null after any failure (logged).
nlohmann::json fetchTrackedFiles(const std::string& server, const std::string& token, bool debug);

// Parses a list-files body; the document, or null (logged) when it is no JSON.
nlohmann::json parseTrackedFiles(const std::string& body, bool debug);

// The paths of "tracked_files" whose file does not have the expected fingerprint, in byte
// order. Throws a JSON type error when the list is not an object.
std::set<std::string> collectChangedPaths(const nlohmann::json& trackedFiles);

// POST "/api/agent/get-updates" for the paths; the parsed document, or null when the set is
// empty or after any failure (logged).
nlohmann::json fetchConfigUpdates(const std::string& server, const std::string& token,
                                  const std::set<std::string>& changedPaths, bool debug);

// Parses a get-updates body; the document, or null (logged) when it is no JSON. The DEBUG
// echo (debug set) shows each entry's "content" as "<N bytes>" only.
nlohmann::json parseConfigUpdates(const std::string& body, bool debug);

// Limits the writes of applyConfigUpdates to target files whose resolved location lies under
// one of the directories of a managed_paths setting (comma-separated; "" or only blanks: no
// limit). The entry point sets it once at start-up.
void setManagedPaths(const std::string& setting);

// How --check-config shows a managed_paths setting: its directories, or "(any)".
std::string describeManagedPaths(const std::string& setting);

// Replaces the file at path with content as an update does (resolved without following another
// user's links, written beside it with the old file's mode, owner and group, flushed, renamed
// over it; root's links kept and the file they point to replaced). False, with the reason,
// when it could not; the old file is then untouched.
bool replaceFileContent(const std::string& path, const std::string& content, std::string& reason);

// Why replaceFileContent would refuse path without trying (a link it may not follow, not a
// regular file, no directory to write in ...); "" when it would try.
std::string replacementRefusal(const std::string& path);

// Replaces every file of "configs" whose fingerprint differs from its "hash" (mode, owner and
// root's links kept; a link of another user's only as far as it leads to their own files),
// then hands each distinct post-update command once to run. The new contents are written to
// temporary files, made durable as a group and renamed into place in entry order, so a crash
// leaves every file whole, old or new. The previous content of each file is kept in the backup
// store first; a file whose content cannot be kept is not replaced. Throws a JSON type error on
// a malformed member.
void applyConfigUpdates(const nlohmann::json& updates, bool debug, const CommandRunner& run);

// applyConfigUpdates with the post-update commands run through runCommand.
void applyConfigUpdates(const nlohmann::json& updates, bool debug);
