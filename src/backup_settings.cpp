// The backup settings: backup_dir, backup_keep and backup_max_size as the agent reads and
// --check-config checks them.
#include <cctype>
#include <string>

#include "backups.h"
#include "config.h"
#include "log.h"

const char kDefaultBackupDir[] = "/var/lib/kestro-agent/backups";

namespace {

// A whole number of at least minimum, optionally followed by K, M or G (powers of 1024).
bool parseAmount(const std::string& text, bool suffixes, unsigned long long minimum,
                 unsigned long long& value) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 18) return false;
    unsigned long long number = std::stoull(text.substr(0, digits));
    std::string rest = text.substr(digits);
    int shift = 0;
    if (suffixes && rest.size() == 1) {
        const std::string units = "KMG";
        size_t unit =
            units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
        if (unit == std::string::npos) return false;
        shift = 10 * static_cast<int>(unit + 1);
    } else if (!rest.empty()) {
        return false;
    }
    if (shift > 0 && number > (~0ull >> shift)) return false;
    value = number << shift;
    return value >= minimum;
}

}  // namespace

BackupSettings readBackupSettings(const ConfigParser& config, bool debug) {
    BackupSettings settings;
    settings.dir =
        config.isEmptied("backup_dir") ? "" : config.get("backup_dir", kDefaultBackupDir);
    // The directory is opened by path: a relative one would depend on the working directory.
    if (!settings.dir.empty() && settings.dir[0] != '/') {
        logMessage("WARNING",
                   "Invalid 'backup_dir' in config (not an absolute path). Using default (" +
                       std::string(kDefaultBackupDir) + ").",
                   debug);
        settings.dir = kDefaultBackupDir;
    }
    while (settings.dir.size() > 1 && settings.dir.back() == '/') settings.dir.pop_back();

    unsigned long long value = 0;
    std::string keep = config.get("backup_keep", configDefault("backup_keep"));
    if (parseAmount(keep, false, 1, value) && value <= 1000000) {
        settings.keep = static_cast<size_t>(value);
    } else {
        logMessage("WARNING", "Invalid 'backup_keep' in config. Using default (10).", debug);
    }
    std::string maxSize = config.get("backup_max_size", configDefault("backup_max_size"));
    if (parseAmount(maxSize, true, 0, value)) {
        settings.maxBytes = value;
    } else {
        logMessage("WARNING", "Invalid 'backup_max_size' in config. Using default (256M).", debug);
    }
    return settings;
}

std::string backupSettingProblem(const std::string& key, const std::string& value) {
    unsigned long long amount = 0;
    if (key == "backup_dir" && !value.empty() && value[0] != '/') return "not an absolute path";
    if (key == "backup_keep" && !(parseAmount(value, false, 1, amount) && amount <= 1000000))
        return "not a whole number from 1 to 1000000";
    if (key == "backup_max_size" && !parseAmount(value, true, 0, amount))
        return "not a size in bytes, or with K, M or G";
    return "";
}
