#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "log_target.h"
#include "proxy.h"
#include "trusted_file.h"

namespace {

const char kLocalConfig[] = "kestro-agent.conf";
const char kSystemConfig[] = "/etc/kestro-agent.conf";

// The set of blanks is a parameter because a whole line also sheds its line ending, while a key or
// value sheds spaces and tabs alone. Once a non-blank has been found, the search from the back
// must find one too, so last needs no test of its own.
std::string trim(const std::string& text, const char* blanks) {
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Key and value are filled in for Entry alone. NoEquals is kept apart from Comment because
// checkConfigFile reports such a line, while loadText passes over it.
enum class LineKind { Blank, Comment, NoEquals, Entry };

// One line as both readers see it: blanks around the line, the key and the value dropped.
LineKind splitLine(const std::string& raw, std::string& key, std::string& value) {
    // Dropping '\r' here lets a file with CRLF line endings read the same as one with plain line
    // feeds.
    std::string line = trim(raw, " \t\r\n");
    if (line.empty()) return LineKind::Blank;
    // A '#' starts a comment at the head of a line and nowhere else: "api_url=host # main" gives
    // the value "host # main", which is why checkHostName looks for a '#'.
    if (line[0] == '#') return LineKind::Comment;
    // The first '=' divides the line, so a value may hold more of them: "auth_token = ab=cd" gives
    // the key auth_token and the value "ab=cd".
    size_t eq = line.find('=');
    if (eq == std::string::npos) return LineKind::NoEquals;
    key = trim(line.substr(0, eq), " \t");
    value = trim(line.substr(eq + 1), " \t");
    return LineKind::Entry;
}

std::string errorText(int error) { return std::strerror(error); }

std::string quoted(const std::string& word) { return "'" + printable(word) + "'"; }

// "a", "a and b", "a, b and c".
std::string joinWithAnd(const std::vector<std::string>& parts) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
        text += parts[i];
    }
    return text;
}

bool isIpv6Literal(const std::string& host) {
    std::string inner = host;
    // inet_pton takes the address without brackets, so "[::1]" is tested as "::1". The size test
    // leaves "[]" as it is, which then fails as an address.
    if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') {
        inner = inner.substr(1, inner.size() - 2);
    }
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
}

std::string checkHostName(const std::string& value) {
    std::vector<std::string> holds;
    size_t stop = value.find_first_of(" \t#");
    if (value.find_first_of(" \t") != std::string::npos) holds.push_back("a blank");
    if (value.find('#') != std::string::npos) holds.push_back("a '#'");
    // What stands before a blank or '#' is what the operator meant as the address.
    std::string address = value.substr(0, stop);
    size_t scheme = address.find("://");
    if (scheme != std::string::npos) {
        holds.push_back("a scheme");
        address.erase(0, scheme + 3);
    }
    size_t slash = address.find('/');
    std::string host = address.substr(0, slash);
    // An IPv6 address, bare or in brackets, is the one host whose colons are no port.
    if (isIpv6Literal(host)) host = "0";
    if (host.find(':') != std::string::npos) holds.push_back("a port");
    if (slash != std::string::npos) holds.push_back("a path");
    // Single characters are looked at only when nothing larger was found; otherwise the ':' of a
    // port already named would be reported a second time. The first bad character is enough for
    // the message.
    if (holds.empty()) {
        for (char c : host) {
            bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
            if (!allowed) {
                holds.push_back("a character that cannot be in a host name (" +
                                quoted(std::string(1, c)) + ")");
                break;
            }
        }
    }
    if (holds.empty()) return "";
    std::string problem = "must be a host name only, but holds " + joinWithAnd(holds);
    if (value.find('#') != std::string::npos) problem += " (a comment needs a line of its own)";
    return problem;
}

// Works on the text alone, without asking the file system: "/run/a/b" gives "/run/a", "/b" gives
// "/" and a bare "b" gives ".", the working directory.
std::string parentDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "" when dir is a directory the agent can create files in.
std::string checkWritableDirectory(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return "directory " + dir + " does not exist";
        return "directory " + dir + ": " + errorText(errno);
    }
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    // Creating a file in a directory takes both write and search permission on it, hence the two
    // flags together.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        return "directory " + dir + " cannot be written: " + errorText(errno);
    }
    return "";
}

// A file the agent writes: itself writable if it exists, else its directory.
std::string checkWritableFile(const std::string& path, bool mayCreateDirectory) {
    // Looks with stat and access instead of opening the file for writing, so checking a
    // configuration does not create the files it names.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "is a directory";
        if (access(path.c_str(), W_OK) != 0) return "cannot be written: " + errorText(errno);
        return "";
    }
    std::string dir = parentDirectory(path);
    std::string problem = checkWritableDirectory(dir);
    // The directory is looked up again to get a fresh errno, because problem is only text and does
    // not tell a missing directory from an unusable one. For /run/kestro-agent/status.json with no
    // /run/kestro-agent, the verdict passes to /run. If two levels are missing, the message names
    // the upper one, which the operator has to create.
    if (!problem.empty() && mayCreateDirectory && stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        // The agent makes this one directory level itself (as /run/kestro-agent after a boot).
        std::string parentProblem = checkWritableDirectory(parentDirectory(dir));
        if (parentProblem.empty()) return "";
        return parentProblem;
    }
    return problem;
}

// Whether the file is one the agent may read is the key's own check (checkCaFile).
std::string checkReadableFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "cannot be read: " + errorText(errno);
    close(fd);
    return "";
}

std::string checkCaFile(const std::string& path) { return trustRefusal("ca_file", path); }

std::string checkInstructionKey(const std::string& path) {
    return trustRefusal("instruction_key", path);
}

// Expects a non-empty value, which configValueProblem ensures. One leading sign is allowed, but a
// sign alone is not a number. The text is checked for stray characters first, so a failure of
// parsePlainInteger further down can only mean that the number is too large or too small for its
// type.
std::string checkInteger(const std::string& value, long long min, long long max, const char* what) {
    size_t digits = value[0] == '+' || value[0] == '-' ? 1 : 0;
    if (digits == value.size() ||
        value.find_first_not_of("0123456789", digits) != std::string::npos) {
        return std::string("not a plain number") + what + " (digits only, as in 300)";
    }
    long long number = 0;
    // Parsed over the full range of the type rather than min to max, so that the reason can be
    // told apart: with a minimum of 0, "-5" is called negative, while a number beyond LLONG_MAX is
    // called out of range.
    bool fits = parsePlainInteger(value, LLONG_MIN, LLONG_MAX, number);
    if (fits && number < min && min == 0) return "must not be negative";
    if (!fits || number < min || number > max) {
        return "out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    }
    return "";
}

// The problem of a value by its kind, "" when it has none.
std::string checkByKind(ValueKind kind, const std::string& value) {
    // There is no default label, so a compiler that warns about unhandled enum values points here
    // when a kind is added. The kinds that return an empty string at the end have no general rule;
    // their values are left to the key's own function and to the caller's.
    switch (kind) {
        case ValueKind::HostName:
            return checkHostName(value);
        case ValueKind::WritableFile:
            return checkWritableFile(value, false);
        case ValueKind::RuntimeFile:
            return checkWritableFile(value, true);
        case ValueKind::ReadableFile:
            return checkReadableFile(value);
        case ValueKind::Seconds:
            return checkInteger(value, INT_MIN, INT_MAX, " of seconds");
        case ValueKind::NonNegativeSeconds:
            return checkInteger(value, 0, INT_MAX, " of seconds");
        case ValueKind::Count:
            return checkInteger(value, 0, LLONG_MAX, "");
        case ValueKind::YesNo:
            return value == "yes" || value == "no" ? "" : "must be yes or no";
        case ValueKind::Secret:
        case ValueKind::Text:
        case ValueKind::List:
            return "";
    }
    return "";
}

// Levenshtein distance over the keys as written, '-' read as '_' and case ignored.
size_t editDistance(const std::string& a, const std::string& b) {
    auto fold = [](char c) {
        if (c == '-') return '_';
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    // One row of the distance table is enough. Before each pass row[j] holds the distance from the
    // first i - 1 characters of a to the first j of b, and diagonal saves the upper-left cell that
    // the pass is about to overwrite. "Log-File" and "log_file" come out at 0, "logfile" and
    // "log_file" at 1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string unknownKeyProblem(const std::string& key) {
    if (key.empty()) return "no key before '='";
    std::string problem = "unknown key " + quoted(key);
    std::string nearest = nearestConfigKey(key);
    // The lookup in the message cannot come back null, because nearestConfigKey returns either an
    // empty string or a name taken from the table.
    if (!nearest.empty()) {
        problem +=
            "; did you mean " + quoted(nearest) + " (" + findConfigKey(nearest)->meaning + ")?";
    }
    return problem;
}

}  // namespace

const std::vector<ConfigKey>& configKeys() {
    static const std::vector<ConfigKey> keys = {
        {"api_url", ValueKind::HostName, "", true,
         "the management server's host name, without scheme, port or path", nullptr},
        {"auth_token", ValueKind::Secret, "", true, "the agent's credential, sent as Token",
         nullptr},
        {"log_file", ValueKind::WritableFile, "/var/log/kestro-agent.log", false, "the log file",
         nullptr},
        {"log_target", ValueKind::Text, "auto", false,
         "where log lines go: file, journal, both, or auto (both under systemd, else file)",
         logTargetProblem},
        {"check_interval", ValueKind::Seconds, "30", false,
         "seconds between the end of one check cycle and the start of the next", nullptr},
        {"splay", ValueKind::NonNegativeSeconds, "0", false,
         "longest random wait, in seconds, before the first check cycle", nullptr},
        {"command_timeout", ValueKind::NonNegativeSeconds, "0", false,
         "seconds a command may run before it is stopped; 0 for no limit", nullptr},
        {"max_response_size", ValueKind::Count, "134217728", false,
         "the largest response body the agent accepts, in bytes", nullptr},
        {"max_tracked_files", ValueKind::Count, "100000", false,
         "the most entries the agent takes from one tracked-file list", nullptr},
        {"ca_file", ValueKind::ReadableFile, "", false,
         "certificates of the authorities that may sign the server's certificate", checkCaFile},
        {"https_proxy", ValueKind::Secret, "", false,
         "http://[user:password@]host:port of the proxy every request tunnels through",
         httpsProxyProblem},
        {"reuse_connections", ValueKind::YesNo, "no", false,
         "one kept-alive connection a cycle, its TLS session resumed at the next", nullptr},
        {"conditional_list", ValueKind::YesNo, "no", false,
         "ask for the tracked-file list with If-None-Match and reuse it on 304", nullptr},
        {"instruction_key", ValueKind::ReadableFile, "", false,
         "Ed25519 public keys (PEM) every acted-on answer must be signed by", checkInstructionKey},
        {"host_name", ValueKind::Text, "", false,
         "this host's name in a signed answer's audience (default: the machine's FQDN)", nullptr},
        {"client_cert", ValueKind::ReadableFile, "", false,
         "the certificate (PEM) this host presents on every TLS connection", nullptr},
        {"client_key", ValueKind::ReadableFile, "", false,
         "the private key (PEM, mode 0600) of client_cert", nullptr},
        {"managed_paths", ValueKind::List, "", false,
         "comma-separated directories that managed files must lie under", nullptr},
        {"allowed_commands", ValueKind::List, "", false,
         "comma-separated first words a server command must begin with", nullptr},
        {"status_file", ValueKind::RuntimeFile, "/run/kestro-agent/status.json", false,
         "where the outcome of each check cycle is written", nullptr},
        {"metrics_file", ValueKind::WritableFile, "", false,
         "where the cycle's figures are written in the Prometheus text format", nullptr},
        {"backup_dir", ValueKind::Text, "/var/lib/kestro-agent/backups", false,
         "where replaced managed files are kept", nullptr},
        {"backup_keep", ValueKind::Count, "10", false, "versions kept per managed file", nullptr},
        {"backup_max_size", ValueKind::Text, "256M", false,
         "bytes all kept versions may take together (K, M or G allowed)", nullptr},
    };
    return keys;
}

const ConfigKey* findConfigKey(const std::string& name) {
    for (const ConfigKey& key : configKeys()) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

std::string nearestConfigKey(const std::string& name) {
    std::string nearest;
    // The start value is one above the largest distance accepted, which is a third of the name's
    // length but at least 2. "logfile" has 7 characters, so distances up to 2 count and log_file,
    // at 1, is suggested. When two keys are equally near, the one earlier in the table wins; when
    // none is near enough, the result is empty.
    size_t best = std::max<size_t>(2, name.size() / 3) + 1;
    for (const ConfigKey& key : configKeys()) {
        size_t distance = editDistance(name, key.name);
        if (distance < best) {
            best = distance;
            nearest = key.name;
        }
    }
    return nearest;
}

// An empty result can mean either an unknown name or a key whose default is empty, such as
// ca_file.
std::string configDefault(const std::string& name) {
    const ConfigKey* key = findConfigKey(name);
    return key ? key->fallback : "";
}

std::string defaultConfigPath() {
    // Without O_NONBLOCK a FIFO of that name would hold the probe until someone writes to it.
    int probe = open(kLocalConfig, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A file in the working directory wins over the system one if it can be opened for reading.
    // The system path is returned without a look at whether it exists, so a missing file shows up
    // when the caller reads it.
    if (probe < 0) return kSystemConfig;
    close(probe);
    return kLocalConfig;
}

// Takes an optional sign and decimal digits, and nothing else: no blanks, no suffix, no empty
// text. On failure value is left as it was.
bool parsePlainInteger(const std::string& text, long long min, long long max, long long& value) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return false;
    // Accumulated as a negative number, whose range holds LLONG_MIN.
    long long number = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        // Tests for overflow before it can happen, as signed overflow is undefined. Division
        // rounds toward zero, which makes the bound exact: from -922337203685477580 a digit 8
        // still fits and lands on LLONG_MIN, while a digit 9 is refused.
        if (number < (LLONG_MIN + digit) / 10) return false;
        number = number * 10 - digit;
    }
    if (!negative) {
        // LLONG_MIN has no positive counterpart, so negating it would overflow; without a minus
        // sign the number is one too large.
        if (number == LLONG_MIN) return false;
        number = -number;
    }
    if (number < min || number > max) return false;
    value = number;
    return true;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> entries;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        size_t first = text.find_first_not_of(" \t", at);
        size_t last = text.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
        // first may lie beyond this entry, since the search runs on past the comma; comparing it
        // with end drops blank entries. In "a, ,b" the middle search stops at the second comma,
        // which is end itself, so the list is "a" and "b".
        if (first != std::string::npos && first < end && last >= first)
            entries.push_back(text.substr(first, last - first + 1));
        at = end + 1;
    }
    return entries;
}

std::string describeManagedPaths(const std::string& setting) {
    std::vector<std::string> entries = splitList(setting);
    if (entries.empty()) return "(any)";
    std::string shown, notes;
    for (const std::string& entry : entries) {
        shown += (shown.empty() ? "" : ",") + entry;
        if (entry[0] != '/') {
            notes += (notes.empty() ? " (" : "; ") + ("\"" + entry + "\"") +
                     " is no absolute path and matches nothing";
        }
    }
    return shown + (notes.empty() ? "" : notes + ")");
}

std::vector<ConfigProblem> checkConfigFile(
    const std::string& path,
    const std::function<std::string(const std::string& key, const std::string& value)>& checkValue,
    ConfigParser* parsed) {
    std::vector<ConfigProblem> problems;
    std::string text, refusal;
    struct stat st {};
    if (!readTrustedFile(path, text, refusal, &st)) {
        if (!refusal.empty())
            return {{0, refusalLine("config file", path, refusal), true, false, ""}};
        return {{0, "cannot be opened: " + errorText(errno), false, false, ""}};
    }
    if (parsed) parsed->loadText(text);

    std::map<std::string, int> firstLine;
    std::map<std::string, std::string> values;
    std::map<std::string, size_t> lastValueProblem;  // the index of a key's value problem
    int number = 0;
    for (size_t start = 0; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string key, value;
        LineKind kind = splitLine(text.substr(start, end - start), key, value);
        start = end + 1;
        int line = number + 1;
        // What the agent reads past (it starts and reloads with it) is a warning.
        if (kind == LineKind::NoEquals) {
            // The line itself is not shown: it may be a token that lost its key.
            problems.push_back({line, "neither a comment nor key=value (no '=')", false, true, ""});
            continue;
        }
        if (kind != LineKind::Entry) continue;
        const ConfigKey* known = findConfigKey(key);
        if (!known) {
            problems.push_back({line, unknownKeyProblem(key), false, true, ""});
            continue;
        }
        auto first = firstLine.emplace(key, line);
        if (!first.second) {
            problems.push_back({line,
                                "repeated key " + quoted(key) + " (first on line " +
                                    std::to_string(first.first->second) + "); the last one counts",
                                false, true, ""});
            // An earlier value of the key is not used, whatever is wrong with it.
            auto earlier = lastValueProblem.find(key);
            if (earlier != lastValueProblem.end()) problems[earlier->second].warning = true;
            lastValueProblem.erase(key);
        }
        values[key] = value;
        if (std::string problem = configValueProblem(*known, value, checkValue); !problem.empty()) {
            lastValueProblem[key] = problems.size();
            problems.push_back({line, problem, false, false, key});
        }
    }

    for (const ConfigKey& key : configKeys()) {
        if (key.required && values[key.name].empty()) {
            problems.push_back({0, std::string(key.name) + " is not set", false, false, key.name});
        }
    }
    bool othersRead = (st.st_mode & S_IROTH) || ((st.st_mode & S_IRGRP) && st.st_gid != 0);
    if (!values["auth_token"].empty() && othersRead) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        problems.push_back({0,
                            std::string("holds auth_token but others can read it (mode ") + mode +
                                "); chmod 600 " + path,
                            false, true, ""});
    }
    return problems;
}

std::string configValueProblem(
    const ConfigKey& key, const std::string& value,
    const std::function<std::string(const std::string& key, const std::string& value)>&
        checkValue) {
    // An empty value is no problem in itself; checkConfigFile reports it when the key is required.
    // The checks after this can rely on at least one character. They run from general to specific,
    // and the first problem found ends the search.
    if (value.empty()) return "";
    std::string problem = checkByKind(key.kind, value);
    if (problem.empty() && key.check) problem = key.check(value);
    if (problem.empty() && checkValue) problem = checkValue(key.name, value);
    if (problem.empty()) return "";
    // The value of a Secret key is left out of the message, which then starts with the name alone.
    // Other values are shown, as in "backup_keep 'ten': not a plain number (digits only, as in
    // 300)".
    std::string shown = key.kind == ValueKind::Secret ? "" : " " + quoted(value);
    return key.name + shown + ": " + problem;
}

std::string formatConfigProblem(const std::string& path, const ConfigProblem& problem) {
    if (problem.whole) return problem.text;
    std::string text = (problem.warning ? "warning: " : "") + problem.text;
    if (problem.line == 0) return path + ": " + text;
    return path + ":" + std::to_string(problem.line) + ": " + text;
}

// When the file cannot be read, entries from an earlier load stay untouched, and refusal_ holds
// whatever reason readTrustedFile gave.
bool ConfigParser::loadConfig(const std::string& path) {
    std::string text;
    if (!readTrustedFile(path, text, refusal_)) return false;
    loadText(text);
    return true;
}

void ConfigParser::loadText(const std::string& text) {
    unknownKeys_.clear();
    loaded_ = true;

    int number = 1;
    for (size_t start = 0; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string key, value;
        LineKind kind = splitLine(text.substr(start, end - start), key, value);
        start = end + 1;
        if (kind != LineKind::Entry) continue;
        // Unknown keys are noted with their line number, counted from 1, but their values are
        // stored like the others, so get can return them as well.
        if (!findConfigKey(key)) unknownKeys_.emplace_back(key, number);
        if (value.empty()) {
            emptied_.insert(key);
            continue;
        }
        emptied_.erase(key);
        entries_[key] = value;
    }
}

std::string ConfigParser::get(const std::string& key, const std::string& defaultValue) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? defaultValue : it->second;
}

bool ConfigParser::isEmptied(const std::string& key) const { return emptied_.count(key) > 0; }

std::optional<size_t> parsePositiveCount(const std::string& value) {
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    size_t count = std::strtoull(value.c_str(), nullptr, 10);
    if (count == 0) return std::nullopt;
    return count;
}

size_t readPositiveCount(const std::string& value, const std::string& key, size_t fallback,
                         const std::string& unit, bool debug) {
    if (value.empty()) return fallback;
    if (std::optional<size_t> count = parsePositiveCount(value)) return *count;
    logMessage(
        "WARNING",
        "Invalid '" + key + "' in config. Using default (" + std::to_string(fallback) + unit + ").",
        debug);
    return fallback;
}
