// The settings: what the agent takes from its configuration, read and checked in one place for
// the start, the reload on SIGHUP and --check-config.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "backups.h"
#include "command_runner.h"
#include "config.h"

class ConfigParser;

// What the running agent takes from its configuration; the service reads it again on SIGHUP.
// Made by readSettings and handed on as a whole: each stage takes its part as a value. A new
// setting is one member here, one line in readSettings and one row in the key table.
struct Settings {
    std::string server;
    std::string token;
    std::string logFile;
    std::string statusFile;
    std::string metricsFile;
    CommandLimits commands;                 // command_timeout, allowed_commands
    std::vector<std::string> managedPaths;  // managed_paths as splitList reads it
    size_t maxResponseSize = 0;
    size_t maxTrackedFiles = 0;
    std::string caFile;
    std::string httpsProxy;
    bool reuseConnections = false;
    bool conditionalList = false;
    BackupSettings backups;
    std::string instructionKey;  // instruction_key: the signed answers' public keys, or ""
    std::string hostName;        // host_name, else the machine's FQDN when instruction_key is set
    std::string clientCert;      // client_cert: the certificate every connection presents, or ""
    std::string clientKey;       // client_key: its private key
};

// The settings of every mode; invalid numbers are logged at WARNING and give their defaults.
Settings readSettings(const ConfigParser& config, bool debug);

// The one place where settings become process-wide state, at start-up and at each reload: the
// proxy, the trust store of ca_file and the response limit, which every request of the frame
// shares (the TLS context is built once per trust store, not per stage); reuse_connections and
// conditional_list, whose kept connection and list the frame and the list fetch hold between
// cycles; max_tracked_files, which the list's reader checks. Everything else goes to the stages
// as values of Settings. Returns why the settings cannot be used (then nothing
// has changed), or "".
std::string applySettings(const Settings& settings);

// The checks of a value that need more than the key table: the certificates of ca_file, the
// backup amounts, the response limit, max_tracked_files, the managed directories. "" when there is
// no problem.
std::string settingProblem(const std::string& key, const std::string& value);

// True when a bad value of key is read as the key's default after a WARNING, so that the
// agent starts and reloads with it: --check-config reports it as a warning. A bad value of any
// other key refuses the file.
bool readsDefaultOnBadValue(const std::string& key);

// The first value of config that refuses it at a start, a reload and --check-config, as
// --check-config reports it; "" for none.
std::string firstSettingProblem(const ConfigParser& config);

// --check-config's problems with the file at path, in its order, each a refusal or a warning
// by the rules above (and a metrics_file that node_exporter would not read, a warning).
// values as for checkConfigFile.
std::vector<ConfigProblem> configurationProblems(const std::string& path, ConfigParser* values);

// Reads a whole-second setting as the check interval is read: base 10 after leading white
// space, optional sign, text after the digits ignored. False, with the conversion's own error
// text, when no digit can be read or the number does not fit an int.
bool parseSeconds(const std::string& text, int& seconds, std::string& error);

// A seconds setting that may not be negative; an invalid one is logged and gives the key's
// default.
int readNonNegativeSetting(const ConfigParser& config, const std::string& key, bool debug);

// The check interval in seconds from `check_interval` (default 30); a value that is no 32-bit
// integer is logged at WARNING and gives 30.
int readCheckInterval(const ConfigParser& config, bool debug);
