#include "kestro-agent.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "config.h"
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

bool isEmptyDocument(const nlohmann::json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

[[noreturn]] void runService(const ConfigParser& config, const std::string& server,
                             const std::string& token, bool debug) {
    int interval = readCheckInterval(config, debug);
    for (;;) {
        runCheckCycle(server, token, debug);
        pauseSeconds(interval);
    }
}

}  // namespace

int readCheckInterval(const ConfigParser& config, bool debug) {
    try {
        return std::stoi(config.get("check_interval", "30"));
    } catch (const std::exception& e) {
        logMessage("WARNING",
                   std::string("Invalid 'check_interval' in config. Using default (30s). Error: ") +
                       e.what(),
                   debug);
        return kDefaultInterval;
    }
}

void runManagedFilesStage(const std::string& server, const std::string& token, bool debug) {
    nlohmann::json tracked = fetchTrackedFiles(server, token, debug);
    if (isEmptyDocument(tracked)) {
        logMessage("ERROR", "Failed to fetch file list. Skipping this interval.", debug);
        return;
    }
    std::set<std::string> changed = collectChangedPaths(tracked);
    nlohmann::json updates = fetchConfigUpdates(server, token, changed, debug);
    applyConfigUpdates(updates, debug);
}

void runCheckCycle(const std::string& server, const std::string& token, bool debug) {
    try {
        logMessage("INFO", "Running scheduled API check...", debug);
        fetchExecutionTargets(server, token, debug);
        fetchPendingUnblocks(server, token, debug);
        runManagedFilesStage(server, token, debug);
    } catch (const std::exception& e) {
        logMessage("ERROR", std::string("Unexpected error in main loop: ") + e.what(), debug);
    }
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

    if (server.empty() || token.empty()) {
        logMessage("ERROR", "Missing API URL or authentication token in config!", debug);
        return 1;
    }

    logMessage("INFO", "Using config file: " + configPath, debug);
    logMessage("INFO", "Log file set to: " + logFilePath, debug);

    if (arguments <= 1) runService(config, server, token, debug);

    std::string first = argv[1];
    if (first == "block" && arguments >= 3) return blockIp(server, token, argv[2], argv[3], debug) ? 0 : 1;
    if (first == "unblock") return unblockIp(server, token, argv[2], debug) ? 0 : 1;

    std::fputs(kUsage, stderr);
    return 2;
}
