// The dry run: one cycle that changes nothing on the host and confirms nothing to the server,
// and says on standard output what a real cycle would do.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "settings.h"

// `--once --dry-run`: skips the scheduled executions (a fetch may count as delivery), reads
// the pending unblocks, the tracked-file list and the updates, and prints what would be run
// and written, with diffs when showDiff is set. Returns 0, or 1 when a request failed or its
// answer could not be used.
int runDryRun(const Settings& settings, bool debug, bool showDiff);

// What a pending-unblocks body would make the agent do: per request the commands with the
// guard's verdict and the confirmation it would send. Sets failed when the body is unusable.
std::string describePendingUnblocks(const std::string& body, bool debug, bool& failed,
                                    const Settings& settings = Settings{});

// What applyConfigUpdates would do with the document: per file "would create", "would update"
// or "would refuse (<reason>)", unified diffs when showDiff is set, then the post-update
// commands with the guard's verdict. Sets failed when the document is unusable.
std::string describeConfigUpdates(const nlohmann::json& updates, bool showDiff, bool& failed,
                                  const Settings& settings = Settings{});

// A unified diff (3 lines of context) from oldText to newText under the two labels; "" when
// they are equal. Binary content (a zero byte) gives a one-line note instead. Large inputs
// with many differences give a correct but not minimal diff.
std::string unifiedDiff(const std::string& oldText, const std::string& newText,
                        const std::string& oldLabel, const std::string& newLabel);
