#include "kestro-agent.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "agent_lock.h"
#include "backoff.h"
#include "backup_restore.h"
#include "backups.h"
#include "build_info.h"
#include "client_certificate.h"
#include "command_line.h"
#include "command_runner.h"
#include "config.h"
#include "connection_cache.h"
#include "dry_run.h"
#include "ip_reports.h"
#include "log.h"
#include "log_target.h"
#include "managed_files.h"
#include "portable_runtime.h"
#include "proxy.h"
#include "remote_actions.h"
#include "server_api.h"
#include "settings.h"
#include "status.h"
#include "stop_request.h"
#include "trust_store.h"
#include "trusted_file.h"

namespace {

volatile sig_atomic_t reloadRequested = 0;

void onHangup(int) { reloadRequested = 1; }

void warnUnknownKeys(const ConfigParser& config, const std::string& path, bool debug) {
    for (const auto& [key, line] : config.unknownKeys()) {
        logMessage("WARNING",
                   "Unknown key '" + printable(key) + "' in " + path + " line " +
                       std::to_string(line) + "; ignored",
                   debug);
    }
}

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec millisAfter(timespec from, long long millis) {
    if (millis <= 0) return from;
    from.tv_sec += static_cast<time_t>(millis / 1000);
    from.tv_nsec += static_cast<long>(millis % 1000) * 1000000L;
    if (from.tv_nsec >= 1000000000L) {
        from.tv_nsec -= 1000000000L;
        ++from.tv_sec;
    }
    return from;
}

// The pause after each cycle: check_interval, or longer while the server keeps failing.
struct BackOff {
    int failedInRow = 0;
    long long lastSeconds = 0;
    std::mt19937 generator{std::random_device{}()};

    // The pause in milliseconds after report, logged when it grows.
    long long after(const CycleReport& report, int interval, bool debug) {
        failedInRow = report.serverFailed() ? failedInRow + 1 : 0;
        long long seconds = backOffSeconds(interval, failedInRow);
        if (failedInRow == 0) {
            lastSeconds = 0;
            return seconds * 1000;
        }
        long long millis =
            spreadMillis(seconds, std::uniform_real_distribution<double>(0, 1)(generator));
        if (seconds > interval && seconds > lastSeconds) {
            // The proxy is named when it was what failed, so nobody looks for the fault at the
            // server.
            const char* who = report.proxyFailed && !report.serverError ? "proxy" : "server";
            logMessage("INFO",
                       "Next check in " + std::to_string((millis + 500) / 1000) + "s (the " + who +
                           " failed " + counted(failedInRow, "cycle", "cycles", " in a row") + ")",
                       debug);
        }
        lastSeconds = seconds;
        return millis;
    }
};

// Where the cycle's outcome goes besides the log, and what went wrong there last, so that a
// status file that cannot be written is logged when it starts failing, not every cycle.
struct Publisher {
    std::string notifySocket;
    std::map<std::string, std::string> lastErrors;

    void notify(const std::string& message, bool debug) {
        if (notifySocket.empty()) return;
        std::string error;
        if (sendNotification(notifySocket, message, error)) {
            lastErrors.erase("notify");
        } else if (lastErrors["notify"] != error) {
            lastErrors["notify"] = error;
            logMessage("WARNING", "Could not notify systemd: " + error, debug);
        }
    }

    void write(const char* what, const std::string& path, const std::string& content,
               bool makeDirectory, bool debug) {
        std::string error;
        if (writeFileAtomically(path, content, makeDirectory, error)) {
            lastErrors.erase(path);
        } else if (lastErrors[path] != error) {
            lastErrors[path] = error;
            logMessage("WARNING", std::string("Could not write the ") + what + ": " + error, debug);
        }
    }

    void publish(Health& health, const CycleReport& report, const Settings& settings, bool debug) {
        recordCycle(health, report);
        write("status file", settings.statusFile, statusJson(health), true, debug);
        // The metrics keep the last whole cycle: a stop's cut one would read as a failure.
        if (!settings.metricsFile.empty() && !report.cutByStop()) {
            write("metrics file", settings.metricsFile, metricsText(health), false, debug);
        }
        notify("STATUS=" + statusLine(report), debug);
    }
};

// Reads the configuration again for the cycles to come. A configuration the agent could not
// start with is logged at ERROR and the current settings stay.
void reloadConfiguration(const std::string& path, Settings& settings, int& interval, bool debug) {
    ConfigParser config;
    errno = 0;
    std::string problem;
    if (!config.loadConfig(path)) {
        problem = !config.refusal().empty() ? refusalLine("config file", path, config.refusal())
                                            : std::string("cannot open it (") +
                                                  (errno ? std::strerror(errno) : "unknown") + ")";
    } else if (config.get("api_url", "").empty() || config.get("auth_token", "").empty()) {
        problem = "api_url or auth_token is missing";
    } else {
        // What --check-config refuses a start under systemd refuses too; a reload takes no less
        // care than a restart.
        problem = firstSettingProblem(config);
    }
    Settings next;
    if (problem.empty()) {
        next = readSettings(config, debug);
        problem = applySettings(next);
    }
    if (!problem.empty()) {
        logMessage("ERROR",
                   "Configuration not reloaded from " + path + ": " + problem +
                       "; the previous one stays in use",
                   debug);
        return;
    }
    setLogTarget(readLogTarget(config.get("log_target", ""), debug));
    std::string logFile = config.get("log_file", configDefault("log_file"));
    if (logFile != logFilePath) {
        logMessage("INFO", "Log file set to: " + logFile, debug);
        logFilePath = logFile;
    }
    logMessage("INFO", "Configuration reloaded from " + path, debug);
    warnUnknownKeys(config, path, debug);
    settings = next;
    interval = readCheckInterval(config, debug);
}

// Waits until deadline, carrying out each reload asked for meanwhile.
void pauseWithReloads(const timespec& deadline, const std::string& path, Settings& settings,
                      int& interval, bool debug) {
    while (pauseUntil(deadline)) {
        takeReloadRequest();
        reloadConfiguration(path, settings, interval, debug);
    }
}

int runService(const std::string& path, const ConfigParser& config, Settings settings, bool debug) {
    int interval = readCheckInterval(config, debug);
    int splay = readNonNegativeSetting(config, "splay", debug);
    // Started: from here on the journal or the log file is where a person looks.
    setErrorsToTerminal(false);
    Publisher publisher;
    publisher.notifySocket = takeNotifySocket();
    installReloadHandler();
    installStopHandler();
    publisher.notify("READY=1", debug);

    Health health;
    health.agentStarted = std::time(nullptr);
    if (splay > 0) {
        // Spreads the first checks of a fleet restarted at once over [0, splay] seconds.
        std::random_device seed;
        std::mt19937 generator(seed());
        int wait = std::uniform_int_distribution<int>(0, splay)(generator);
        logMessage("INFO", "Waiting " + std::to_string(wait) + "s before the first check (splay)",
                   debug);
        pauseWithReloads(millisAfter(monotonicNow(), wait * 1000LL), path, settings, interval,
                         debug);
    }
    BackOff backOff;
    while (!stopRequested()) {
        CycleReport report = runCheckCycle(settings, debug);
        publisher.publish(health, report, settings, debug);
        if (stopRequested()) break;
        // The pause counts from the end of the cycle; a reload may change its length.
        timespec cycleEnd = monotonicNow();
        long long pause = backOff.after(report, interval, debug);
        for (;;) {
            if (takeReloadRequest()) {
                reloadConfiguration(path, settings, interval, debug);
                if (backOff.failedInRow == 0) pause = interval * 1000LL;
            }
            if (!pauseUntil(millisAfter(cycleEnd, pause))) break;
        }
    }
    publisher.notify("STOPPING=1", debug);
    logMessage("INFO", "Stopped", debug);
    return 0;
}

// Whole-second values as the running agent reads them, for the --check-config listing.
std::string effectiveSeconds(const ConfigParser& config, const ConfigKey& key) {
    std::string raw = config.get(key.name, key.fallback);
    int seconds = 0;
    std::string error;
    bool read = parseSeconds(raw, seconds, error);
    if (read && (key.kind == ValueKind::Seconds || seconds >= 0)) {
        long long plain = 0;
        if (parsePlainInteger(raw, INT32_MIN, INT32_MAX, plain)) return std::to_string(seconds);
        return std::to_string(seconds) + " (read from \"" + printable(raw) + "\")";
    }
    return std::string(key.fallback) + " (\"" + printable(raw) + "\" is " +
           (read ? "negative" : "invalid") + "; the agent uses the default)";
}

// --check-config: the values the agent would use on standard output, each problem of the file
// on standard error; 0 unless one of them would make a start or a reload refuse the file (or,
// with strict, there is a warning). Sends nothing, runs nothing, logs nothing.
// quiet: the problems alone (for the unit's check before each start).
int checkConfiguration(const std::string& path, bool quiet, bool strict) {
    if (!quiet) std::printf("Configuration file: %s\n", path.c_str());
    std::string resolution = describeNameResolution();
    if (!quiet && !resolution.empty()) std::printf("Name resolution: %s\n", resolution.c_str());
    ConfigParser config;
    std::vector<ConfigProblem> problems = configurationProblems(path, &config);
    // A store another user could write is no store: the agent keeps no backups in it, but runs
    // (and a store an earlier release filled with versions linked from other users' files must
    // not keep the service from starting after an upgrade): a warning, as the start gives it.
    if (config.loaded() && !config.isEmptied("backup_dir")) {
        std::string store = config.get("backup_dir", configDefault("backup_dir"));
        while (store.size() > 1 && store.back() == '/') store.pop_back();
        if (std::string problem = store[0] == '/' ? storeProblem(store) : ""; !problem.empty()) {
            ConfigProblem line;
            line.line = 0;
            line.text = "Not keeping backups in " + store + ": " + problem;
            line.warning = true;
            line.key = "backup_dir";
            problems.push_back(line);
        }
    }
    if (!quiet && config.loaded()) {
        for (const ConfigKey& key : configKeys()) {
            std::string value = config.get(key.name, "");
            std::string shown;
            if (std::string(key.name) == "https_proxy") {
                shown = describeHttpsProxy(value);
            } else if (std::string(key.name) == "ca_file" && value.empty()) {
                shown = "(not set: the system store " + describeSystemTrustStore() + ")";
            } else if (std::string(key.name) == "client_cert" && !value.empty()) {
                shown = describeClientCertificate(value);
            } else if (key.kind == ValueKind::Secret) {
                shown = value.empty() ? "missing" : "set";
            } else if (std::string(key.name) == "max_response_size") {
                shown = describeMaxResponseSize(value);
            } else if (std::string(key.name) == "backup_dir" && config.isEmptied(key.name)) {
                shown = "(none: backups are off)";
            } else if (std::string(key.name) == "managed_paths") {
                shown = describeManagedPaths(value);
            } else if (key.kind == ValueKind::Seconds ||
                       key.kind == ValueKind::NonNegativeSeconds) {
                shown = effectiveSeconds(config, key);
            } else if (key.kind == ValueKind::List) {
                for (const std::string& entry : splitList(value))
                    shown += (shown.empty() ? "" : ",") + printable(entry);
                if (shown.empty()) shown = "(any)";
            } else if (!value.empty()) {
                shown = printable(value);
            } else {
                shown = *key.fallback ? key.fallback : key.required ? "(missing)" : "(not set)";
            }
            std::printf("%s: %s\n", key.name, shown.c_str());
        }
    }
    if (std::string warning =
            clientCertificateWarning(config.get("client_cert", ""), std::time(nullptr));
        !warning.empty()) {
        ConfigProblem soon;
        soon.line = 0;
        soon.text = warning;
        soon.warning = true;
        soon.key = "client_cert";
        problems.push_back(soon);
    }
    // Under systemd both streams go to the journal: the problems must come after the listing.
    std::fflush(stdout);
    size_t refusals = 0, warnings = 0;
    for (const ConfigProblem& problem : problems) {
        (problem.warning ? warnings : refusals)++;
        writeStandardErrorLine(problem.warning ? "WARNING" : "ERROR",
                               formatConfigProblem(path, problem));
    }
    size_t failing = refusals + (strict ? warnings : 0);
    if (failing == 0) {
        if (!quiet) {
            std::printf("Configuration OK%s\n",
                        warnings ? (", with " +
                                    counted(static_cast<long>(warnings), "warning", "warnings", ""))
                                       .c_str()
                                 : "");
        }
        return 0;
    }
    if (!quiet) std::printf("Configuration has %zu problem%s\n", failing, failing == 1 ? "" : "s");
    return 1;
}

// --status: the status file named by the configuration (or its default), for a person.
int showStatus(const std::string& path, bool debug) {
    ConfigParser config;
    if (!config.loadConfig(path)) {
        if (!config.refusal().empty()) {
            logMessageToStandardErrorToo("ERROR",
                                         refusalLine("config file", path, config.refusal()), debug);
            return 1;
        }
        std::fprintf(stderr, "Cannot open %s (%s); looking for the status file at its default\n",
                     path.c_str(), std::strerror(errno));
    }
    std::string out, err;
    int status = printStatus(config.get("status_file", configDefault("status_file")),
                             std::time(nullptr), out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return status;
}

// Takes the configuration's lock; false (after the ERROR line, on standard error too) when
// another agent holds it or it cannot be taken.
bool holdConfigurationLock(const std::string& configPath, bool debug) {
    AgentLock lock = takeAgentLock(configPath);
    if (lock.kind == AgentLock::Kind::Held) return true;
    if (lock.kind == AgentLock::Kind::Taken) {
        logMessageToStandardErrorToo("ERROR",
                                     "Another kestro-agent (pid " + std::to_string(lock.holder) +
                                         ") is running with " + configPath + "; not starting",
                                     debug);
    } else {
        logMessageToStandardErrorToo(
            "ERROR",
            "Cannot take the lock for " + configPath + ": " + lock.error + "; not starting", debug);
    }
    return false;
}

}  // namespace

void runManagedFilesStage(const std::string& server, const std::string& token, bool debug,
                          const CommandRunner& run, CycleReport* report,
                          const ManagedFilesSettings& files) {
    TrackedFileList tracked = fetchTrackedFiles(server, token, debug, report);
    // A list request cut by a stop is no missing list.
    if (stopRequested()) return;
    // A refused list has had its own line, and nothing of it is asked for.
    if (tracked.kind == TrackedFileList::Kind::Refused) return;
    if (isEmptyList(tracked)) {
        logMessage("ERROR", "Failed to fetch file list. Skipping this interval.", debug);
        noteStageFailure(report, "no tracked-file list");
        return;
    }
    UpdateAnswer updates;
    {
        std::set<std::string> changed = collectChangedPaths(tracked, files.managedPaths, debug);
        // The list and the paths are done with: with many tracked files they would otherwise
        // sit beside the update response at the stage's peak (the paths are freed once the
        // request's document holds them).
        tracked = TrackedFileList{};
        updates = fetchUpdateAnswer(server, token, std::move(changed), debug, report);
    }
    applyUpdateAnswer(updates, debug, run, report, files);
}

CycleReport runCheckCycle(const Settings& settings, bool debug) {
    const std::string& server = settings.server;
    const std::string& token = settings.token;
    CycleReport report = startCycleReport({"executions", "unblocks", "files"});
    const CommandRunner run = commandRunnerFor(settings.commands, &report);
    try {
        logMessage("INFO", "Running scheduled API check...", debug);
        // A stop starts no new stage: the ones not begun stay skipped in the report.
        const std::function<void()> stages[] = {
            [&] { fetchExecutionTargets(server, token, debug, run, &report); },
            [&] { fetchPendingUnblocks(server, token, debug, settings.commands, &report); },
            [&] {
                runManagedFilesStage(server, token, debug, run, &report,
                                     {settings.managedPaths, settings.backups});
            }};
        for (size_t index = 0; index < std::size(stages) && !stopRequested(); ++index) {
            beginStage(report, index);
            stages[index]();
            if (stopRequested()) noteStop(report);
            endStage(report);
        }
    } catch (const std::exception& e) {
        logMessage("ERROR", "Unexpected error in main loop: " + errorDescription(e), debug);
        noteStageFailure(&report, "unexpected error: " + errorDescription(e));
        if (stopRequested()) noteStop(report);
        endStage(report);
    }
    if (stopRequested()) noteStop(report);
    endCycleReport(report);
    // Between cycles the server holds no idle connection of ours; the TLS session stays.
    closeKeptConnection();
    // The cycle's documents and bodies are freed, but glibc keeps the pages; without this the
    // agent would pause at the size of its largest cycle so far.
    malloc_trim(0);
    return report;
}

void installReloadHandler() {
    struct sigaction action {};
    action.sa_handler = onHangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

bool takeReloadRequest() {
    bool asked = reloadRequested != 0;
    reloadRequested = 0;
    return asked;
}

bool pauseUntil(const timespec& deadline) {
    // SIGHUP and the stop's signals are let through only inside ppoll, which unblocks them
    // atomically: one that arrives between the look at the flags and the sleep cannot be slept
    // through.
    sigset_t wakers, previous;
    sigemptyset(&wakers);
    sigaddset(&wakers, SIGHUP);
    sigaddset(&wakers, SIGTERM);
    sigaddset(&wakers, SIGINT);
    pthread_sigmask(SIG_BLOCK, &wakers, &previous);
    bool asked = false;
    for (;;) {
        if (stopRequested()) break;
        if (reloadRequested) {
            asked = true;
            break;
        }
        timespec now = monotonicNow();
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0)) break;
        ppoll(nullptr, 0, &left, &previous);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return asked;
}

int runAgent(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    Invocation invocation;
    std::string error;
    if (!parseCommandLine(words, invocation, error)) {
        std::fprintf(stderr, "kestro-agent: %s\n%s", printable(error).c_str(), usageText().c_str());
        return 2;
    }
    switch (invocation.mode) {
        case Mode::Help:
            std::fputs(usageText().c_str(), stdout);
            return 0;
        case Mode::Version:
            std::fputs(versionText().c_str(), stdout);
            return 0;
        default:
            break;
    }

    bool debug = invocation.debug;
    std::string configPath =
        invocation.configPath.empty() ? defaultConfigPath() : invocation.configPath;
    configFilePath = configPath;
    // Under systemd every line on standard error carries its priority, refusals and warnings
    // alike, so that "journalctl -p err" shows why a start failed.
    setStandardErrorIsJournal(standardErrorIsJournal());
    if (invocation.mode == Mode::CheckConfig) {
        return checkConfiguration(configPath, invocation.quiet, invocation.strict);
    }
    // Until the service has started, a person may be watching: they see what went wrong.
    setErrorsToTerminal(true);
    if (invocation.mode == Mode::Status) return showStatus(configPath, debug);

    ConfigParser config;
    if (!config.loadConfig(configPath)) {
        if (!config.refusal().empty()) {
            logMessageToStandardErrorToo(
                "ERROR", refusalLine("config file", configPath, config.refusal()), debug);
            return 1;
        }
        logMessage("ERROR", "Could not open config file: " + configPath, debug);
        return 1;
    }
    logFilePath = config.get("log_file", configDefault("log_file"));
    setLogTarget(readLogTarget(config.get("log_target", ""), debug));
    // One agent per configuration, decided here before anything acts: the forms that change
    // the host or ask the server for work hold the lock; the reports and the read-only forms
    // do not.
    if (invocation.mode == Mode::Service || invocation.mode == Mode::Once ||
        invocation.mode == Mode::Restore) {
        if (!holdConfigurationLock(configPath, debug)) return 1;
    }
    // The backups are the host's own business: listing and restoring them needs no server.
    if (invocation.mode == Mode::Backups || invocation.mode == Mode::Restore) {
        BackupSettings backups = readBackupSettings(config, debug);
        const std::string& path = invocation.arguments[0];
        if (invocation.mode == Mode::Backups) return printBackups(path, backups);
        // A restore writes only where an update may.
        return restoreBackup(path, invocation.arguments.size() > 1 ? invocation.arguments[1] : "",
                             debug, backups, splitList(config.get("managed_paths", "")));
    }
    if (config.get("api_url", "").empty() || config.get("auth_token", "").empty()) {
        logMessage("ERROR", "Missing API URL or authentication token in config!", debug);
        return 1;
    }

    logMessage("INFO", "Using config file: " + configPath, debug);
    logMessage("INFO", "Log file set to: " + logFilePath, debug);
    warnUnknownKeys(config, configPath, debug);
    Settings settings = readSettings(config, debug);
    if (std::string refusal = trustRefusal("ca_file", settings.caFile); !refusal.empty()) {
        logMessageToStandardErrorToo("ERROR", refusal, debug);
        return 1;
    }
    if (std::string refusal = trustRefusal("instruction_key", settings.instructionKey);
        !refusal.empty()) {
        logMessageToStandardErrorToo("ERROR", refusal, debug);
        return 1;
    }
    if (std::string problem = applySettings(settings); !problem.empty()) {
        logMessage("ERROR", "Cannot use " + problem, debug);
        return 1;
    }
    // The same refusals as a reload and --check-config: one table decides for all three.
    if (invocation.mode == Mode::Service || invocation.mode == Mode::Once) {
        if (std::string problem = firstSettingProblem(config); !problem.empty()) {
            logMessageToStandardErrorToo(
                "ERROR", "Refusing config file " + configPath + ": " + problem, debug);
            return 1;
        }
    }

    switch (invocation.mode) {
        case Mode::Once: {
            if (invocation.dryRun) {
                return runDryRun(settings, debug, invocation.diff);
            }
            installStopHandler();
            Publisher publisher;
            Health health;
            health.mode = "once";
            health.agentStarted = std::time(nullptr);
            CycleReport report = runCheckCycle(settings, debug);
            publisher.publish(health, report, settings, debug);
            if (stopRequested()) logMessage("INFO", "Stopped", debug);
            // For cron and timers: 1 when any stage failed (or a stop left one out).
            return report.good() ? 0 : 1;
        }
        case Mode::Block:
            return blockIp(settings.server, settings.token, invocation.arguments[0],
                           invocation.arguments[1], debug)
                       ? 0
                       : 1;
        case Mode::Unblock:
            return unblockIp(settings.server, settings.token, invocation.arguments[0], debug) ? 0
                                                                                              : 1;
        default:
            return runService(configPath, config, settings, debug);
    }
}
