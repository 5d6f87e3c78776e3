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

// SHA-1 of the file's bytes as 40 lower-case hex digits; "" when the file cannot be opened.
std::string hashFile(const std::string& path);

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

// Replaces the file at path with content atomically, keeping its mode, owner and group; a
// symbolic link is kept and the file it points to replaced. False when it could not.
bool replaceFileContent(const std::string& path, const std::string& content);

// Why replaceFileContent would refuse path without trying (not a regular file, no directory
// to write in, links that cannot be followed ...); "" when it would try.
std::string replacementRefusal(const std::string& path);

// Replaces (temporary file, fsync, rename; mode, owner and links kept) every file of "configs"
// whose fingerprint differs from its "hash", after keeping its previous content in the backup
// store (a file that cannot be kept is not replaced), then hands each distinct post-update command
// once to run. Throws a JSON type error on a malformed member.
void applyConfigUpdates(const nlohmann::json& updates, bool debug, const CommandRunner& run);

// applyConfigUpdates with the post-update commands run through runCommand.
void applyConfigUpdates(const nlohmann::json& updates, bool debug);
