// Placeholder bodies; the managed-files stage is being written.
#include "managed_files.h"

#include <nlohmann/json.hpp>

std::string hashFile(const std::string&) { return ""; }
nlohmann::json fetchTrackedFiles(const std::string&, const std::string&, bool) { return nullptr; }
nlohmann::json parseTrackedFiles(const std::string&, bool) { return nullptr; }
std::set<std::string> collectChangedPaths(const nlohmann::json&) { return {}; }
nlohmann::json fetchConfigUpdates(const std::string&, const std::string&,
                                  const std::set<std::string>&, bool) { return nullptr; }
nlohmann::json parseConfigUpdates(const std::string&, bool) { return nullptr; }
void applyConfigUpdates(const nlohmann::json&, bool) {}
