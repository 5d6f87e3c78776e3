// The settings: what the agent takes from its configuration, read and checked in one place
// for the start, the reload on SIGHUP and --check-config.
#include "settings.h"

#include <exception>
#include <optional>

#include "answer_signature.h"
#include "ca_file.h"
#include "client_certificate.h"
#include "conditional_list.h"
#include "config.h"
#include "connection_cache.h"
#include "file_io.h"
#include "log.h"
#include "managed_files.h"
#include "proxy.h"
#include "server_api.h"

// stoi throws before the assignment, so on failure seconds keeps what the caller put there, and
// error is written only on failure. Callers rely on both by presetting the two variables.
bool parseSeconds(const std::string& text, int& seconds, std::string& error) {
    try {
        seconds = std::stoi(text);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

int readNonNegativeSetting(const ConfigParser& config, const std::string& key, bool debug) {
    int seconds = 0;
    // Preset for the one failure parseSeconds does not report: "-5" parses well and leaves this
    // text in place, while "abc" replaces it with the conversion's error.
    std::string error = "negative value";
    const std::string fallback = configDefault(key);
    if (!parseSeconds(config.get(key, fallback), seconds, error) || seconds < 0) {
        logMessage(
            "WARNING",
            "Invalid '" + key + "' in config. Using default (" + fallback + "s). Error: " + error,
            debug);
        // After "-5" the variable holds -5 here, so the default's text has to be parsed over it
        // before returning.
        parseSeconds(fallback, seconds, error);
        return seconds;
    }
    return seconds;
}

namespace {

// A yes/no setting (key's default when not set); an invalid one is logged at WARNING and gives
// false.
bool readYesNoSetting(const ConfigParser& config, const std::string& key, bool debug) {
    std::string value = config.get(key, configDefault(key));
    // The comparison is exact, so "Yes", "true" or "1" count as invalid.
    if (value == "yes" || value == "no") return value == "yes";
    logMessage("WARNING", "Invalid '" + key + "' in config. Using default (no).", debug);
    return false;
}

}  // namespace

Settings readSettings(const ConfigParser& config, bool debug) {
    Settings settings;
    settings.server = config.get("api_url", "");
    settings.token = config.get("auth_token", "");
    settings.logFile = config.get("log_file", configDefault("log_file"));
    settings.statusFile = config.get("status_file", configDefault("status_file"));
    settings.metricsFile = config.get("metrics_file", "");
    settings.commands.timeoutSeconds = readNonNegativeSetting(config, "command_timeout", debug);
    settings.commands.allowedPrograms = splitList(config.get("allowed_commands", ""));
    settings.managedPaths = splitList(config.get("managed_paths", ""));
    settings.maxResponseSize = readMaxResponseSize(config.get("max_response_size", ""), debug);
    settings.maxTrackedFiles =
        readPositiveCount(config.get("max_tracked_files", ""), "max_tracked_files",
                          kDefaultMaxTrackedFiles, "", debug);
    settings.caFile = config.get("ca_file", "");
    settings.httpsProxy = config.get("https_proxy", "");
    settings.reuseConnections = readYesNoSetting(config, "reuse_connections", debug);
    settings.conditionalList = readYesNoSetting(config, "conditional_list", debug);
    settings.backups = readBackupSettings(config, debug);
    settings.instructionKey = config.get("instruction_key", "");
    settings.hostName = config.get("host_name", "");
    settings.clientCert = config.get("client_cert", "");
    settings.clientKey = config.get("client_key", "");
    if (settings.hostName.empty() && !settings.instructionKey.empty())
        settings.hostName = machineHostName();
    return settings;
}

std::string applySettings(const Settings& settings) {
    std::optional<HttpsProxy> proxy;
    if (!settings.httpsProxy.empty()) {
        proxy.emplace();
        if (std::string problem = parseHttpsProxy(settings.httpsProxy, *proxy); !problem.empty())
            return "https_proxy: " + problem;
    }
    // Nothing may have changed when a value is refused: ca_file is looked at before the keys
    // are taken, and the keys (whose answer state can still be refused) before the trust store.
    if (!settings.instructionKey.empty()) {
        if (std::string problem = caFileProblem(settings.caFile); !problem.empty())
            return "ca_file: " + problem;
    }
    if (std::string problem = clientCertificateProblem(settings.clientCert, settings.clientKey);
        !problem.empty())
        return problem;
    if (std::string problem = useInstructionKey(settings.instructionKey, settings.hostName);
        !problem.empty())
        return "instruction_key: " + problem;
    useClientCertificate(settings.clientCert, settings.clientKey);
    if (std::string problem = useCaFile(settings.caFile); !problem.empty()) {
        return "ca_file: " + problem;
    }
    setHttpsProxy(proxy);
    setMaxResponseSize(settings.maxResponseSize);
    // What is kept between cycles was made under the settings before: a reload starts afresh.
    setConnectionReuse(settings.reuseConnections);
    setConditionalList(settings.conditionalList);
    setMaxTrackedFiles(settings.maxTrackedFiles);
    return "";
}

std::string settingProblem(const std::string& key, const std::string& value) {
    if (key == "ca_file") return caFileProblem(value);
    if (key == "instruction_key") return instructionKeyProblem(value);
    if (key == "client_cert") return clientCertFileProblem(value);
    if (key == "client_key") return clientKeyFileProblem(value);
    if (std::string problem = backupSettingProblem(key, value); !problem.empty()) return problem;
    if (key == "max_response_size" && !parseMaxResponseSize(value))
        return "not a size in bytes of 1 or more";
    if (key == "max_tracked_files" && !parsePositiveCount(value)) return "not a count of 1 or more";
    if (key == "managed_paths") {
        for (const std::string& entry : splitList(value)) {
            if (entry[0] != '/') return "'" + printable(entry) + "' is no absolute path";
        }
    }
    return "";
}

bool readsDefaultOnBadValue(const std::string& key) {
    // Each is read by its setting's reader with a WARNING and the default (or, for the files
    // the agent writes, tried at each write with a WARNING): the agent runs on.
    static const char* const keys[] = {
        "log_file",         "log_target",        "check_interval",    "splay",
        "command_timeout",  "max_response_size", "max_tracked_files", "reuse_connections",
        "conditional_list", "status_file",       "metrics_file",      "backup_dir",
        "backup_keep",      "backup_max_size",
    };
    for (const char* name : keys) {
        if (key == name) return true;
    }
    return false;
}

std::vector<ConfigProblem> configurationProblems(const std::string& path, ConfigParser* values) {
    std::vector<ConfigProblem> problems = checkConfigFile(path, settingProblem, values);
    for (ConfigProblem& problem : problems) {
        if (!problem.key.empty() && readsDefaultOnBadValue(problem.key)) problem.warning = true;
    }
    // The file is written all the same, and some other collector may read it.
    std::string metrics = values && values->loaded() ? values->get("metrics_file", "") : "";
    bool prom = metrics.size() >= 5 && metrics.compare(metrics.size() - 5, 5, ".prom") == 0;
    if (!metrics.empty() && !prom) {
        problems.push_back({0,
                            "metrics_file '" + printable(metrics) +
                                "' does not end in '.prom', so node_exporter's textfile "
                                "collector ignores it",
                            false, true, ""});
    }
    return problems;
}

std::string firstSettingProblem(const ConfigParser& config) {
    for (const ConfigKey& key : configKeys()) {
        if (readsDefaultOnBadValue(key.name)) continue;
        std::string problem = configValueProblem(key, config.get(key.name, ""), settingProblem);
        if (!problem.empty()) return problem;
    }
    return "";
}

int readCheckInterval(const ConfigParser& config, bool debug) {
    int seconds = 0;
    std::string error;
    const std::string fallback = configDefault("check_interval");
    // The sign is not checked here, unlike in readNonNegativeSetting: "0" and "-5" are returned as
    // they stand.
    if (parseSeconds(config.get("check_interval", fallback), seconds, error)) return seconds;
    logMessage(
        "WARNING",
        "Invalid 'check_interval' in config. Using default (" + fallback + "s). Error: " + error,
        debug);
    parseSeconds(fallback, seconds, error);
    return seconds;
}
