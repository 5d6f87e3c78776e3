#include "kestro-agent.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>

#include "backups.h"
#include "command_runner.h"
#include "config.h"
#include "dry_run.h"
#include "log.h"
#include "managed_files.h"
#include "remote_actions.h"
#include "server_api.h"

namespace {

const char kDefaultLogFile[] = "/var/log/kestro-agent.log";
const int kDefaultInterval = 30;

const char kUsage[] =
    "Usage:\n"
    "  ./kestro-agent block <IP> <Description>\n"
    "  ./kestro-agent unblock <IP>\n";

// Reads a whole-second setting as the check interval is read: base 10 after leading white
// space, optional sign, text after the digits ignored. False, with the conversion's own error
// text, when no digit can be read or the number does not fit an int.
bool parseSeconds(const std::string& text, int& seconds, std::string& error) {
    try {
        seconds = std::stoi(text);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// A seconds setting that may not be negative; an invalid one is logged and gives fallback.
int readNonNegativeSetting(const ConfigParser& config, const std::string& key, bool debug) {
    int seconds = 0;
    std::string error = "negative value";
    if (!parseSeconds(config.get(key, "0"), seconds, error) || seconds < 0) {
        logMessage("WARNING",
                   "Invalid '" + key + "' in config. Using default (0s). Error: " + error, debug);
        return 0;
    }
    return seconds;
}

// Spreads the first checks of a fleet restarted at once over [0, splay] seconds.
void waitForSplay(int splay, bool debug) {
    if (splay <= 0) return;
    std::random_device seed;
    std::mt19937 generator(seed());
    int wait = std::uniform_int_distribution<int>(0, splay)(generator);
    logMessage("INFO", "Waiting " + std::to_string(wait) + "s before the first check (splay)",
               debug);
    pauseSeconds(wait);
}

[[noreturn]] void runService(const ConfigParser& config, const std::string& server,
                             const std::string& token, bool debug) {
    int interval = readCheckInterval(config, debug);
    waitForSplay(readNonNegativeSetting(config, "splay", debug), debug);
    for (;;) {
        runCheckCycle(server, token, debug);
        pauseSeconds(interval);
    }
}

bool isDebugWord(const std::string& word) { return word == "-d" || word == "--debug"; }

// "--once" alone or beside one debug flag, in either order.
bool isOnceCommandLine(int argc, char** argv) {
    if (argc == 2) return std::string(argv[1]) == "--once";
    if (argc != 3) return false;
    std::string a = argv[1], b = argv[2];
    return (a == "--once" && isDebugWord(b)) || (isDebugWord(a) && b == "--once");
}

// "--check-config" alone or with one "-c"/"--config" <path> pair, in either order.
bool isCheckConfigCommandLine(int argc, char** argv) {
    if (argc == 2) return std::string(argv[1]) == "--check-config";
    if (argc != 4) return false;
    std::string a = argv[1], b = argv[2], c = argv[3];
    bool optionFirst = (a == "-c" || a == "--config") && c == "--check-config";
    bool optionLast = a == "--check-config" && (b == "-c" || b == "--config");
    return optionFirst || optionLast;
}

// Reports the effective configuration on standard output without logging, sending or running
// anything; 0 when the agent could start with it, 1 otherwise.
int checkConfiguration(int argc, char** argv) {
    bool debug = false;
    std::string path = findConfigFile(argc, argv, debug);
    std::printf("Configuration file: %s\n", path.c_str());
    ConfigParser config;
    if (!config.loadConfig(path)) {
        std::printf("Not usable: the configuration file cannot be opened\n");
        return 1;
    }
    std::string server = config.get("api_url", "");
    bool hasToken = !config.get("auth_token", "").empty();
    std::printf("api_url: %s\n", server.empty() ? "(missing)" : server.c_str());
    std::printf("auth_token: %s\n", hasToken ? "set" : "missing");
    std::printf("log_file: %s\n", config.get("log_file", kDefaultLogFile).c_str());

    struct Setting {
        const char* key;
        const char* fallback;
        bool mayBeNegative;
    };
    static const Setting kSeconds[] = {
        {"check_interval", "30", true}, {"splay", "0", false}, {"command_timeout", "0", false}};
    for (const Setting& setting : kSeconds) {
        std::string raw = config.get(setting.key, setting.fallback);
        int seconds = 0;
        std::string error = "negative value";
        if (parseSeconds(raw, seconds, error) && (setting.mayBeNegative || seconds >= 0)) {
            std::printf("%s: %d\n", setting.key, seconds);
        } else {
            std::printf("%s: %s (invalid value \"%s\": %s; the agent uses the default)\n",
                        setting.key, setting.fallback, raw.c_str(), error.c_str());
        }
    }

    if (server.empty() || !hasToken) {
        std::printf("Not usable: %s\n", server.empty() && !hasToken
                                            ? "api_url and auth_token are missing"
                                        : server.empty() ? "api_url is missing"
                                                         : "auth_token is missing");
        return 1;
    }
    std::printf("Configuration OK\n");
    return 0;
}

// The preview and recovery command lines; "-c <path>" and "-d" may stand anywhere in them.
struct RecoveryCommand {
    enum Mode { kNone, kDryRun, kBackups, kRestore } mode = kNone;
    bool diff = false;
    bool debug = false;
    bool wrong = false;  // one of its words, but not a command line it takes
    std::string path;
    std::string sha1;
};

RecoveryCommand readRecoveryCommand(int argc, char** argv) {
    RecoveryCommand command;
    bool once = false, dryRun = false, other = false;
    int modes = 0;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        bool hasNext = i + 1 < argc;
        if (word == "--dry-run") {
            dryRun = true;
        } else if (word == "--diff") {
            command.diff = true;
        } else if (word == "--once") {
            once = true;
        } else if (isDebugWord(word)) {
            command.debug = true;
        } else if ((word == "-c" || word == "--config") && hasNext) {
            ++i;
        } else if ((word == "--backups" || word == "--restore") && hasNext) {
            command.mode =
                word == "--backups" ? RecoveryCommand::kBackups : RecoveryCommand::kRestore;
            command.path = argv[++i];
            ++modes;
            if (word == "--restore" && i + 1 < argc && argv[i + 1][0] != '-')
                command.sha1 = argv[++i];
        } else {
            other = true;
        }
    }
    if (dryRun) {
        command.mode = RecoveryCommand::kDryRun;
        ++modes;
    }
    if (modes == 0) {
        command.wrong = command.diff;
        return command;
    }
    command.wrong = other || modes > 1 || dryRun != once || (command.diff && !dryRun);
    return command;
}

}  // namespace

int readCheckInterval(const ConfigParser& config, bool debug) {
    int seconds = 0;
    std::string error;
    if (parseSeconds(config.get("check_interval", "30"), seconds, error)) return seconds;
    logMessage("WARNING",
               "Invalid 'check_interval' in config. Using default (30s). Error: " + error, debug);
    return kDefaultInterval;
}

void runManagedFilesStage(const std::string& server, const std::string& token, bool debug) {
    nlohmann::json tracked = fetchTrackedFiles(server, token, debug);
    if (isEmptyDocument(tracked)) {
        logMessage("ERROR", "Failed to fetch file list. Skipping this interval.", debug);
        return;
    }
    nlohmann::json updates;
    {
        std::set<std::string> changed = collectChangedPaths(tracked);
        // The list and the paths are done with: with many tracked files they would otherwise
        // sit beside the update response at the stage's peak.
        tracked = nullptr;
        updates = fetchConfigUpdates(server, token, changed, debug);
    }
    applyConfigUpdates(updates, debug);
}

void runCheckCycle(const std::string& server, const std::string& token, bool debug) {
    try {
        logMessage("INFO", "Running scheduled API check...", debug);
        fetchExecutionTargets(server, token, debug);
        fetchPendingUnblocks(server, token, debug);
        runManagedFilesStage(server, token, debug);
    } catch (const std::exception& e) {
        logMessage("ERROR", "Unexpected error in main loop: " + errorDescription(e), debug);
    }
    // The cycle's documents and bodies are freed, but glibc keeps the pages; without this the
    // agent would pause at the size of its largest cycle so far.
    malloc_trim(0);
}

void pauseSeconds(int seconds) {
    if (seconds <= 0) return;
    // An absolute deadline on the monotonic clock: a signal handler that returns (or a stop and
    // continue) only interrupts the sleep, which then resumes for what is left.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

int runAgent(int argc, char** argv) {
    int arguments = argc - 1;
    if (arguments == 1) {
        std::string only = argv[1];
        if (only == "--help" || only == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (only == "--version" || only == "-V") {
            std::printf("%s %s\n", kAgentName, kAgentVersion);
            return 0;
        }
    }

    RecoveryCommand recovery = readRecoveryCommand(argc, argv);
    if (recovery.wrong) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (isCheckConfigCommandLine(argc, argv)) return checkConfiguration(argc, argv);
    bool once = isOnceCommandLine(argc, argv);

    bool debug = false;
    std::string configPath = findConfigFile(argc, argv, debug);

    ConfigParser config;
    if (!config.loadConfig(configPath)) {
        logMessage("ERROR", "Could not open config file: " + configPath, debug);
        return 1;
    }

    std::string server = config.get("api_url", "");
    std::string token = config.get("auth_token", "");
    logFilePath = config.get("log_file", kDefaultLogFile);
    debug = debug || recovery.debug;
    setBackupSettings(readBackupSettings(config, debug));
    if (recovery.mode == RecoveryCommand::kBackups) return printBackups(recovery.path);
    if (recovery.mode == RecoveryCommand::kRestore)
        return restoreBackup(recovery.path, recovery.sha1, debug);

    if (server.empty() || token.empty()) {
        logMessage("ERROR", "Missing API URL or authentication token in config!", debug);
        return 1;
    }

    logMessage("INFO", "Using config file: " + configPath, debug);
    logMessage("INFO", "Log file set to: " + logFilePath, debug);

    setCommandTimeout(readNonNegativeSetting(config, "command_timeout", debug));
    if (recovery.mode == RecoveryCommand::kDryRun)
        return runDryRun(server, token, debug, recovery.diff);
    if (once) {
        runCheckCycle(server, token, debug);
        return 0;
    }
    if (arguments <= 1) runService(config, server, token, debug);

    std::string first = argv[1];
    if (first == "block" && arguments >= 3)
        return blockIp(server, token, argv[2], argv[3], debug) ? 0 : 1;
    if (first == "unblock") return unblockIp(server, token, argv[2], debug) ? 0 : 1;

    std::fputs(kUsage, stderr);
    return 2;
}
