// The configuration file: key=value lines, read leniently at start-up and on SIGHUP, and
// checked strictly by --check-config against the one table of known keys.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_io.h"  // printable, for messages about words read from files

class ConfigParser;

// What kind of value a key takes; --check-config checks each value by its kind.
enum class ValueKind {
    HostName,            // a bare host name: no scheme, port, path, blank or '#'
    Secret,              // any text, never shown
    Text,                // any text
    WritableFile,        // a file the agent writes, in a directory that exists
    RuntimeFile,         // a file the agent writes; it creates the last directory itself
    ReadableFile,        // a file the agent reads
    Seconds,             // a plain integer, negative allowed
    NonNegativeSeconds,  // a plain integer, 0 or more
    Count,               // a plain integer, 0 or more (a number of things, or bytes)
    List,                // comma-separated entries, blanks around them dropped; none: any
    YesNo,               // "yes" or "no"
};

// One known configuration key.
struct ConfigKey {
    const char* name;
    ValueKind kind;
    const char* fallback;  // the value used when the key is not set; "" for none
    bool required;
    const char* meaning;  // one line, for messages
    // A check of this key's value beyond its kind: the problem, or "" when there is none.
    std::string (*check)(const std::string& value);
};

// Every key the agent knows, in the order --check-config shows them.
const std::vector<ConfigKey>& configKeys();

// The table row of a key; null for an unknown key.
const ConfigKey* findConfigKey(const std::string& name);

// The known key nearest to name by edit distance, or "" when none is near enough to be meant.
std::string nearestConfigKey(const std::string& name);

// The fallback of a known key from the table ("" for an unknown key).
std::string configDefault(const std::string& name);

// "kestro-agent.conf" when that file opens in the working directory, else
// "/etc/kestro-agent.conf" (not tested).
std::string defaultConfigPath();

// One problem --check-config reports.
struct ConfigProblem {
    int line;  // 1-based; 0 for the file as a whole
    std::string text;
    bool whole = false;  // the text is a message of its own (a refused file), shown as it is
    // Lint the agent runs with (an unknown or repeated key, a line without '=', a token others
    // can read): a warning; anything else refuses the file.
    bool warning = false;
    std::string key;  // the known key whose value it is about; "" for others
};

// Every problem of the configuration file at path, in line order, file-wide ones last: an
// unreadable or refused file (alone: "Refusing config file <path>: <reason>"), lines that are no
// key=value, unknown and repeated keys, values that do not fit their key, missing required keys, a
// token readable by others. checkValue, when given, is asked about every known key's value too (for
// checks that need more than the configuration, such as reading the certificates of ca_file).
// values, when given, is loaded from the same reading of the file (values->loaded() tells
// whether it was read), so that what is listed is what was checked.
std::vector<ConfigProblem> checkConfigFile(
    const std::string& path,
    const std::function<std::string(const std::string& key, const std::string& value)>& checkValue =
        nullptr,
    ConfigParser* values = nullptr);

// What is wrong with value as key's: "<key> '<value>': <problem>" (a secret's value not shown),
// or "" when nothing is (an empty value is the key's default). Checks the kind, the key's own
// check, then checkValue when given.
std::string configValueProblem(
    const ConfigKey& key, const std::string& value,
    const std::function<std::string(const std::string& key, const std::string& value)>& checkValue =
        nullptr);

// "<path>:<line>: <text>", or "<path>: <text>" for line 0, with "warning: " before the text of
// a warning; a whole message as it is.
std::string formatConfigProblem(const std::string& path, const ConfigProblem& problem);

// A plain decimal integer: an optional sign and digits only, within [min, max].
bool parsePlainInteger(const std::string& text, long long min, long long max, long long& value);

// A count of things or bytes from 1 up: decimal digits only, at most 18 of them; none for
// anything else.
std::optional<size_t> parsePositiveCount(const std::string& value);

// The count a setting of key holds: fallback when value is "", and after a WARNING "Invalid
// '<key>' in config. Using default (<fallback><unit>)." when it is no count.
size_t readPositiveCount(const std::string& value, const std::string& key, size_t fallback,
                         const std::string& unit, bool debug);

// The entries of a comma-separated list, blanks around each dropped, empty ones left out.
std::vector<std::string> splitList(const std::string& text);

// How --check-config shows a managed_paths setting: its directories, or "(any)".
std::string describeManagedPaths(const std::string& setting);

// The configuration store: one value per key, last line wins.
class ConfigParser {
  public:
    // Reads key=value lines from path; false when the file cannot be opened (errno then tells
    // why) or may not be used (refusal() tells why: see openTrustedFile).
    bool loadConfig(const std::string& path);

    // Takes the key=value lines of text, as loadConfig takes a file's.
    void loadText(const std::string& text);

    // True once a file or a text was taken.
    bool loaded() const { return loaded_; }

    // Why the last load refused the file it found ("owned by uid <n>, not root", ...); "" when
    // the file was read or could not be opened.
    const std::string& refusal() const { return refusal_; }

    // The stored value for key, or defaultValue when there is none.
    std::string get(const std::string& key, const std::string& defaultValue) const;

    // The keys of the last load that are not in the table, with their line numbers.
    const std::vector<std::pair<std::string, int>>& unknownKeys() const { return unknownKeys_; }

    // True when the last line for key gives it no value ("key="), which get() treats as unset.
    bool isEmptied(const std::string& key) const;

  private:
    std::map<std::string, std::string> entries_;
    std::vector<std::pair<std::string, int>> unknownKeys_;
    std::set<std::string> emptied_;
    std::string refusal_;
    bool loaded_ = false;
};
