// The backup settings: backup_dir, backup_keep and backup_max_size as the agent reads and
// --check-config checks them.
#include <cctype>
#include <string>

#include "backups.h"
#include "config.h"
#include "log.h"

namespace {

// A whole number of at least minimum, optionally followed by K, M or G (powers of 1024).
bool parseAmount(const std::string& text, bool suffixes, unsigned long long minimum,
                 unsigned long long& value) {
    // Digits are counted by hand because stoull would also take leading blanks and a sign.
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Eighteen digits stay below 10^18, which fits 64 bits, so stoull cannot throw out of range.
    if (digits == 0 || digits > 18) return false;
    unsigned long long number = std::stoull(text.substr(0, digits));
    std::string rest = text.substr(digits);
    int shift = 0;
    if (suffixes && rest.size() == 1) {
        const std::string units = "KMG";
        size_t unit =
            units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
        if (unit == std::string::npos) return false;
        // K, M and G shift by 10, 20 and 30: 2M gives 2 << 20 = 2097152.
        shift = 10 * static_cast<int>(unit + 1);
    } else if (!rest.empty()) {
        return false;
    }
    // Refuses a number whose high bits the shift would lose: with G the largest accepted is
    // 17179869183.
    if (shift > 0 && number > (~0ull >> shift)) return false;
    // value is set even when it falls below minimum, so callers use it only on true.
    value = number << shift;
    return value >= minimum;
}

// Sets keep only on success, so readBackupSettings can pass settings.keep directly and still hold
// the default after a bad value.
bool parseKeep(const std::string& text, size_t& keep) {
    unsigned long long value = 0;
    if (!parseAmount(text, false, 1, value) || value > 1000000) return false;
    keep = static_cast<size_t>(value);
    return true;
}

}  // namespace

// The defaults go through the same parsers as configured values.
BackupSettings::BackupSettings() : dir(configDefault("backup_dir")), maxBytes(0) {
    parseKeep(configDefault("backup_keep"), keep);
    parseAmount(configDefault("backup_max_size"), true, 0, maxBytes);
}

BackupSettings readBackupSettings(const ConfigParser& config, bool debug) {
    BackupSettings settings;
    const std::string defaultDir = configDefault("backup_dir");
    // An emptied key gives an empty dir, which turns backups off, instead of falling back to the
    // default.
    settings.dir = config.isEmptied("backup_dir") ? "" : config.get("backup_dir", defaultDir);
    // The directory is opened by path: a relative one would depend on the working directory.
    if (!settings.dir.empty() && settings.dir[0] != '/') {
        logMessage("WARNING",
                   "Invalid 'backup_dir' in config (not an absolute path). Using default (" +
                       defaultDir + ").",
                   debug);
        settings.dir = defaultDir;
    }
    while (settings.dir.size() > 1 && settings.dir.back() == '/') settings.dir.pop_back();

    unsigned long long value = 0;
    const std::string defaultKeep = configDefault("backup_keep");
    if (!parseKeep(config.get("backup_keep", defaultKeep), settings.keep)) {
        logMessage("WARNING",
                   "Invalid 'backup_keep' in config. Using default (" + defaultKeep + ").", debug);
    }
    const std::string defaultSize = configDefault("backup_max_size");
    // A minimum of 0 lets 0 through; keepFile then treats any file with content as too large.
    if (parseAmount(config.get("backup_max_size", defaultSize), true, 0, value)) {
        settings.maxBytes = value;
    } else {
        logMessage("WARNING",
                   "Invalid 'backup_max_size' in config. Using default (" + defaultSize + ").",
                   debug);
    }
    return settings;
}

// Uses the same parsers as readBackupSettings, so an amount accepted here parses there too. An
// empty backup_dir is accepted, and a key other than these three also gives an empty result.
std::string backupSettingProblem(const std::string& key, const std::string& value) {
    unsigned long long amount = 0;
    size_t keep = 0;
    if (key == "backup_dir" && !value.empty() && value[0] != '/') return "not an absolute path";
    if (key == "backup_keep" && !parseKeep(value, keep))
        return "not a whole number from 1 to 1000000";
    if (key == "backup_max_size" && !parseAmount(value, true, 0, amount))
        return "not a size in bytes, or with K, M or G";
    return "";
}
