#include "status.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "config.h"
#include "file_io.h"
#include "server_api.h"

namespace {

using ordered_json = nlohmann::ordered_json;

const char* stateName(StageState state) {
    switch (state) {
        case StageState::Ok:
            return "ok";
        case StageState::Failed:
            return "failed";
        case StageState::Skipped:
            return "skipped";
        case StageState::Stopped:
            return "stopped";
    }
    return "skipped";
}

// Always UTC, in the form parseIsoTime reads back. "2026-01-15T10:42:07Z" takes 20 characters,
// which leaves room in the buffer; a time of 0 gives 1970-01-01T00:00:00Z.
std::string isoTime(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The inverse of isoTime. t is written only on success, so a caller's preset 0 survives a bad text
// and can stand for "unknown".
bool parseIsoTime(const std::string& text, std::time_t& t) {
    std::tm utc{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    // strptime stops at the first character it does not need, so text after the Z has to be
    // refused here.
    if (!end || *end != '\0') return false;
    // timegm takes the fields as UTC; mktime would shift the result by the local zone's offset.
    t = timegm(&utc);
    return true;
}

// For people rather than for parsing: it uses the machine's time zone. The format's result has to
// fit in 31 characters; the longest one used here gives 19.
std::string localTime(std::time_t t, const char* format) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::string basename(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "status.json" gives ".", "/status.json" gives "/", and "/run/agent/status.json" gives
// "/run/agent". The root needs its own case because cutting at position 0 would leave an empty
// name.
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Opens a metric family. It has to be written once per family and before that family's samples.
void metric(std::string& text, const std::string& name, const char* type, const char* help) {
    text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// name may already carry its label set in braces; it is written as given.
void sample(std::string& text, const std::string& name, long long value) {
    text += name + " " + std::to_string(value) + "\n";
}

// The six counters, one row each, for their four renderings: the status file's key, the
// metric family and its label, the Status= line's words, and the --status row they stand in.
struct CounterRow {
    // A pointer to member, so that one loop can read the field from whichever CycleCounters is at
    // hand, as in cycle.counts.*row.member.
    int CycleCounters::*member;
    const char* key;     // in the status file's "counts"
    const char* family;  // the metric, without the prefix "kestro_agent_last_cycle_"
    const char* help;    // the family's HELP text
    const char* result;  // the label value, or null for a family of one
    const char* one;     // the thing counted, for the Status= line
    const char* many;
    const char* outcome;  // " run", " blocked", ...
    const char* row;      // the --status row
};

// The order matters: rows of one metric family stand together, and the first of them alone carries
// the HELP text, since metricsText writes the family's header wherever that text is present. The
// "key" strings serve both statusJson and printStatus, so a renamed key makes counts in an older
// status file read as 0.
const CounterRow kCounterRows[] = {
    {&CycleCounters::commandsRun, "commands_run", "commands",
     "Commands from the server in the last check cycle, by result.", "run", "command", "commands",
     " run", "Commands"},
    {&CycleCounters::commandsBlocked, "commands_blocked", "commands", nullptr, "blocked", "command",
     "commands", " blocked", "Commands"},
    {&CycleCounters::commandsFailed, "commands_failed", "commands", nullptr, "failed", "command",
     "commands", " failed", "Commands"},
    {&CycleCounters::unblocksDone, "unblocks_done", "unblocks",
     "Unblock requests carried out in the last check cycle.", nullptr, "unblock", "unblocks",
     " done", "Unblocks"},
    {&CycleCounters::filesUpdated, "files_updated", "files",
     "Managed files in the last check cycle, by result.", "updated", "file", "files", " updated",
     "Files"},
    {&CycleCounters::filesFailed, "files_failed", "files", nullptr, "failed", "file", "files",
     " failed", "Files"},
};

}  // namespace

void recordCycle(Health& health, const CycleReport& report) {
    health.last = report;
    ++health.cycles;
    if (report.cutByStop()) return;
    if (report.good()) {
        health.consecutiveFailed = 0;
        health.lastGood = report.start;
    } else {
        ++health.consecutiveFailed;
        ++health.failedCycles;
    }
}

std::string statusJson(const Health& health) {
    const CycleReport& cycle = health.last;
    ordered_json stages = ordered_json::array();
    for (const StageOutcome& stage : cycle.stages) {
        ordered_json entry = {{"name", stage.name}, {"outcome", stateName(stage.state)}};
        if (stage.state == StageState::Failed) entry["reason"] = stage.reason;
        stages.push_back(entry);
    }
    ordered_json counts;
    for (const CounterRow& row : kCounterRows) counts[row.key] = cycle.counts.*row.member;
    ordered_json last;
    last["start"] = isoTime(cycle.start);
    last["end"] = isoTime(cycle.end);
    last["result"] = cycle.good() ? "good" : cycle.cutByStop() ? "stopped" : "failed";
    last["stages"] = stages;
    last["counts"] = counts;
    last["refused_answers"] = cycle.refusedAnswers;
    ordered_json document;
    document["agent"] = std::string(kAgentName);
    document["version"] = std::string(kAgentVersion);
    document["mode"] = health.mode;
    document["pid"] = static_cast<long>(getpid());
    // Who wrote it, so that --status can tell this process from a later one with its pid.
    document["pid_start"] = processStartTicks(getpid());
    document["boot_id"] = currentBootId();
    document["agent_started"] = isoTime(health.agentStarted);
    document["last_cycle"] = last;
    document["consecutive_failed_cycles"] = health.consecutiveFailed;
    document["last_good_cycle"] =
        health.lastGood ? ordered_json(isoTime(health.lastGood)) : nullptr;
    document["cycles"] = health.cycles;
    document["failed_cycles"] = health.failedCycles;
    // A reason may quote bytes of a server answer that are no UTF-8.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string metricsText(const Health& health) {
    const CycleReport& cycle = health.last;
    std::string text;
    // The version as a label on a constant 1, the usual form, so that a query can join it on.
    metric(text, "kestro_agent_build_info", "gauge",
           "The agent's version, as its label; always 1.");
    sample(text, std::string("kestro_agent_build_info{version=\"") + kAgentVersion + "\"}", 1);
    metric(text, "kestro_agent_start_timestamp_seconds", "gauge",
           "When this agent process started.");
    sample(text, "kestro_agent_start_timestamp_seconds", health.agentStarted);
    metric(text, "kestro_agent_last_cycle_start_timestamp_seconds", "gauge",
           "When the last check cycle started.");
    sample(text, "kestro_agent_last_cycle_start_timestamp_seconds", cycle.start);
    metric(text, "kestro_agent_last_cycle_end_timestamp_seconds", "gauge",
           "When the last check cycle ended.");
    sample(text, "kestro_agent_last_cycle_end_timestamp_seconds", cycle.end);
    metric(text, "kestro_agent_last_cycle_good", "gauge",
           "1 when every stage of the last check cycle was ok, else 0.");
    sample(text, "kestro_agent_last_cycle_good", cycle.good() ? 1 : 0);
    metric(text, "kestro_agent_stage_outcome", "gauge",
           "The outcome of each stage in the last check cycle (1 for the one that holds).");
    for (const StageOutcome& stage : cycle.stages) {
        for (StageState state : {StageState::Ok, StageState::Failed, StageState::Skipped}) {
            sample(text,
                   "kestro_agent_stage_outcome{stage=\"" + stage.name + "\",outcome=\"" +
                       stateName(state) + "\"}",
                   stage.state == state ? 1 : 0);
        }
    }
    for (const CounterRow& row : kCounterRows) {
        std::string name = std::string("kestro_agent_last_cycle_") + row.family;
        if (row.help) metric(text, name, "gauge", row.help);
        if (row.result) name += std::string("{result=\"") + row.result + "\"}";
        sample(text, name, cycle.counts.*row.member);
    }
    metric(text, "kestro_agent_last_cycle_refused_answers", "gauge",
           "Answers of the last check cycle that came and were refused (no outage: no back-off).");
    sample(text, "kestro_agent_last_cycle_refused_answers", cycle.refusedAnswers);
    metric(text, "kestro_agent_consecutive_failed_cycles", "gauge",
           "Check cycles that failed in a row, up to the last one.");
    sample(text, "kestro_agent_consecutive_failed_cycles", health.consecutiveFailed);
    if (health.lastGood) {
        metric(text, "kestro_agent_last_good_cycle_timestamp_seconds", "gauge",
               "When the last good check cycle of this process started.");
        sample(text, "kestro_agent_last_good_cycle_timestamp_seconds", health.lastGood);
    }
    metric(text, "kestro_agent_cycles_total", "counter", "Check cycles run by this process.");
    sample(text, "kestro_agent_cycles_total", health.cycles);
    metric(text, "kestro_agent_failed_cycles_total", "counter",
           "Check cycles of this process that failed.");
    sample(text, "kestro_agent_failed_cycles_total", health.failedCycles);
    return text;
}

// Gives, for example, "last cycle 10:42:07: 3 stages ok, 1 failed (lists: no response), 2 files
// updated". Only the first failed stage is named, to keep the line short.
std::string statusLine(const CycleReport& report) {
    int ok = 0, failed = 0, skipped = 0;
    const StageOutcome* firstFailed = nullptr;
    for (const StageOutcome& stage : report.stages) {
        if (stage.state == StageState::Ok) ++ok;
        if (stage.state == StageState::Skipped) ++skipped;
        if (stage.state == StageState::Failed) {
            ++failed;
            if (!firstFailed) firstFailed = &stage;
        }
    }
    std::vector<std::string> parts;
    // A report without stages still says "0 stages ok", so the line does not end at its colon;
    // when stages exist but none is ok, this part is dropped.
    if (ok > 0 || report.stages.empty()) parts.push_back(counted(ok, "stage", "stages", " ok"));
    if (failed > 0) {
        // firstFailed is set whenever failed is above 0. printable comes before the cut, so the
        // limit of 120 applies to the text as it is shown.
        std::string reason = printable(firstFailed->reason);
        if (reason.size() > 120) reason = reason.substr(0, 120) + "...";
        parts.push_back(std::to_string(failed) + " failed (" + firstFailed->name + ": " + reason +
                        ")");
    }
    if (skipped > 0) parts.push_back(std::to_string(skipped) + " skipped");
    for (const CounterRow& row : kCounterRows) {
        int value = report.counts.*row.member;
        // Counters at 0 are left out here, unlike in the JSON and the metrics, which list them
        // all.
        if (value) parts.push_back(counted(value, row.one, row.many, row.outcome));
    }

    std::string line = "last cycle " + localTime(report.start, "%H:%M:%S") + ": ";
    for (size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
    return line;
}

bool writeFileAtomically(const std::string& path, const std::string& content, bool makeDirectory,
                         std::string& error) {
    std::string dir = directoryOf(path);
    if (makeDirectory && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ReplaceFailure failure = ReplaceFailure::Create;
    if (dirFd >= 0) {
        FileReplacement how;
        how.temporaryPrefix = "." + basename(path) + ".";
        failure = replaceFileAt(dirFd, basename(path), content, how);
        int cause = errno;
        close(dirFd);
        errno = cause;
    }
    if (failure == ReplaceFailure::Create) {
        error = "cannot create a file in " + dir + ": " + std::strerror(errno);
    } else if (failure == ReplaceFailure::Write) {
        error = "cannot write " + path + ": " + std::strerror(errno);
    }
    return failure == ReplaceFailure::None;
}

long long processStartTicks(long pid) {
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::optional<std::string> stat = readDescriptor(fd, 4096);
    close(fd);
    if (!stat) return -1;
    // The command name in parentheses may hold spaces and parentheses: the fields are counted
    // from the last ')'; the start time is the 22nd field, the 20th after it.
    size_t at = stat->rfind(')');
    if (at == std::string::npos) return -1;
    for (int field = 0; field < 20; ++field) {
        at = stat->find(' ', at + 1);
        if (at == std::string::npos) return -1;
    }
    long long ticks = std::strtoll(stat->c_str() + at + 1, nullptr, 10);
    return ticks > 0 ? ticks : -1;
}

std::string currentBootId() {
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::optional<std::string> id = readDescriptor(fd, 128);
    close(fd);
    if (!id) return "";
    while (!id->empty() && id->back() == '\n') id->pop_back();
    return *id;
}

bool writerStillRuns(long pid, long long startTicks, const std::string& bootId) {
    if (pid <= 0) return false;
    if (!bootId.empty() && bootId != currentBootId()) return false;
    long long now = processStartTicks(pid);
    if (now < 0) return false;
    return startTicks <= 0 || now == startTicks;
}

// Rounds down and coarsens with age: 59 gives "59 s ago", 7380 gives "2 h 3 min ago", and from 48
// hours on whole days are shown, so 172800 gives "2 days ago". A time in the future, as after a
// clock change, gives "0 s ago".
std::string describeAge(std::time_t then, std::time_t now) {
    long long seconds = now > then ? static_cast<long long>(now - then) : 0;
    if (seconds < 60) return std::to_string(seconds) + " s ago";
    long long minutes = seconds / 60;
    if (minutes < 60) return std::to_string(minutes) + " min ago";
    long long hours = minutes / 60;
    if (hours < 48)
        return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min ago";
    return std::to_string(hours / 24) + " days ago";
}

int printStatus(const std::string& path, std::time_t now, std::string& out, std::string& err) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            err = "No status yet: " + printable(path) +
                  " does not exist (the agent writes it at the end of each check cycle)\n";
        } else {
            err = "No status: cannot open " + printable(path) + ": " + std::strerror(errno) + "\n";
        }
        return 3;
    }
    // A status file is a few hundred bytes; one too large or unreadable is no usable status.
    std::optional<std::string> read = readDescriptor(fd, 1 << 20);
    close(fd);
    const std::string text = read ? std::move(*read) : std::string();

    nlohmann::json document;
    std::time_t start = 0, end = 0, lastGood = 0, agentStarted = 0;
    try {
        document = nlohmann::json::parse(text);
        const nlohmann::json& cycle = document.at("last_cycle");
        if (!parseIsoTime(cycle.at("start").get<std::string>(), start) ||
            !parseIsoTime(cycle.at("end").get<std::string>(), end)) {
            throw std::runtime_error("a cycle time is not in the form 2026-01-15T10:42:07Z");
        }
        const nlohmann::json& good = document.at("last_good_cycle");
        if (!good.is_null() && !parseIsoTime(good.get<std::string>(), lastGood)) {
            throw std::runtime_error("last_good_cycle is not in the form 2026-01-15T10:42:07Z");
        }
        parseIsoTime(document.value("agent_started", ""), agentStarted);
    } catch (const std::exception& e) {
        err = "No usable status in " + printable(path) + ": " + printable(e.what()) + "\n";
        return 3;
    }

    const nlohmann::json& cycle = document["last_cycle"];
    std::string result = cycle.value("result", "");
    bool cycleGood = result == "good";
    bool cycleStopped = result == "stopped";
    int inARow = document.value("consecutive_failed_cycles", 0);
    // A file from before the mode was recorded is not judged.
    std::string mode = document.value("mode", "");
    long pid = document.value("pid", 0L);
    bool ended = false;
    if (mode == "service") {
        ended =
            !writerStillRuns(pid, document.value("pid_start", 0LL), document.value("boot_id", ""));
    }
    if (ended) {
        out = "Not running: the agent that wrote " + printable(path) + " (pid " +
              std::to_string(pid) + ") has ended\n";
    } else if (cycleGood) {
        out = "Last cycle good, " + describeAge(end, now) + ".\n";
    } else if (cycleStopped) {
        out = "Last cycle stopped before its end, " + describeAge(end, now) + " (" +
              std::to_string(inARow) + " failed in a row before it).\n";
    } else {
        out = "Last cycle failed (" + std::to_string(inARow) + " in a row); ";
        if (lastGood) {
            out += "last good cycle " + describeAge(lastGood, now) + ".\n";
        } else if (agentStarted) {
            out +=
                "no good cycle since the agent started " + describeAge(agentStarted, now) + ".\n";
        } else {
            out += "no good cycle yet.\n";
        }
    }
    auto row = [&](const std::string& label, const std::string& value) {
        out += label + std::string(label.size() < 18 ? 18 - label.size() : 1, ' ') + value + "\n";
    };
    out += "\n";
    row("Last cycle", localTime(start, "%Y-%m-%d %H:%M:%S") + ", " + describeAge(start, now) +
                          ", took " + std::to_string(end >= start ? end - start : 0) + " s: " +
                          (cycleGood      ? "good"
                           : cycleStopped ? "stopped"
                                          : "failed"));
    if (cycle.contains("stages") && cycle["stages"].is_array()) {
        for (const auto& stage : cycle["stages"]) {
            if (!stage.is_object()) continue;
            std::string outcome = printable(stage.value("outcome", "?"));
            if (stage.contains("reason")) outcome += ": " + printable(stage.value("reason", ""));
            row("  " + printable(stage.value("name", "?")), outcome);
        }
    }
    nlohmann::json counts = cycle.value("counts", nlohmann::json::object());
    // "Commands  1 run, 0 blocked, 0 failed": the rows of one --status line in table order.
    for (size_t i = 0; i < std::size(kCounterRows);) {
        std::string items;
        const char* label = kCounterRows[i].row;
        for (; i < std::size(kCounterRows) && kCounterRows[i].row == label; ++i) {
            items += (items.empty() ? "" : ", ") +
                     std::to_string(counts.value(kCounterRows[i].key, 0)) + kCounterRows[i].outcome;
        }
        row(label, items);
    }
    row("Failed in a row", std::to_string(inARow));
    row("Last good cycle",
        lastGood ? localTime(lastGood, "%Y-%m-%d %H:%M:%S") + ", " + describeAge(lastGood, now)
                 : std::string("none since the agent started"));
    if (agentStarted) {
        std::string how = mode == "once" ? " (--once)" : mode == "service" ? " (service)" : "";
        row("Agent", "pid " + std::to_string(pid) + how + ", started " +
                         localTime(agentStarted, "%Y-%m-%d %H:%M:%S"));
    }
    if (ended) return 3;
    return cycleGood || (cycleStopped && inARow == 0) ? 0 : 1;
}

// The value is copied before unsetenv, which may invalidate the pointer from getenv. With the
// variable gone, processes started later do not inherit it, and a second call returns an empty
// string, so the caller has to keep the result.
std::string takeNotifySocket() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    std::string socket = value ? value : "";
    unsetenv("NOTIFY_SOCKET");
    return socket;
}

bool sendNotification(const std::string& socket, const std::string& message, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // '@' is the written form of an abstract name, one that exists without a file.
    if (socket.empty() || (socket[0] != '/' && socket[0] != '@')) {
        error = "NOTIFY_SOCKET is neither an absolute path nor an abstract name";
        return false;
    }
    // Leaves at least one of the zero bytes from the initialisation behind the name, so that a
    // path is terminated.
    if (socket.size() >= sizeof address.sun_path) {
        error = "NOTIFY_SOCKET is too long";
        return false;
    }
    std::memcpy(address.sun_path, socket.data(), socket.size());
    // An abstract address is marked by a zero first byte in place of the '@'.
    if (socket[0] == '@') address.sun_path[0] = '\0';
    // Counts exactly the name's bytes. For an abstract name, trailing zeros would be part of it
    // and address a different socket.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());

    // The :: is needed because the parameter socket hides the function.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ssize_t sent;
    do {
        // A datagram goes out whole or not at all, so there is no partial send to continue; only
        // an interruption by a signal is retried.
        sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    // Saved before close, which may change errno.
    int failure = errno;
    close(fd);
    if (sent < 0) {
        error = "sending to " + socket + ": " + std::strerror(failure);
        return false;
    }
    return true;
}
