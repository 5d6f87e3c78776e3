// The dry run. It reuses the stages' fetch and parse functions and replaces only the acting
// part of each stage with a description of what it would do; every request it makes is a read.
#include "dry_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "command_runner.h"
#include "file_io.h"
#include "log.h"
#include "managed_files.h"
#include "remote_actions.h"
#include "server_api.h"
#include "stage_request.h"

using nlohmann::json;

namespace {

const size_t kContext = 3;
// Above this many edit steps, or this much work, the diff stops looking for the shortest
// script and shows the changed middle as removed and added whole.
const long kMaxEdits = 2000;
const long long kMaxWork = 50000000;
// Files larger than this are not read for a diff.
const off_t kMaxDiffBytes = 16 << 20;

// A command as the operator sees it (escaped), with the guard's verdict on it as it stands.
std::string verdict(const std::string& command, const Settings& settings) {
    return printable(command) + (isCommandAllowed(command, settings.commands.allowedPrograms)
                                     ? " (allowed by the guard)"
                                     : " (refused by the guard: Blocked unsafe command)");
}

// The lines of text, each with its line feed; the last may lack one.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size() - 1;
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return lines;
}

enum class Op { kEqual, kDelete, kInsert };

// Myers' greedy O(ND) search for the shortest edit script from a to b (both already stripped
// of their common start and end). False when it would exceed the bounds.
bool shortestEdits(const std::vector<std::string>& a, size_t a0, size_t n,
                   const std::vector<std::string>& b, size_t b0, size_t m, std::vector<Op>& ops) {
    long N = static_cast<long>(n), M = static_cast<long>(m);
    long limit = std::min<long>(N + M, kMaxEdits);
    if (N + M > 0) limit = std::min<long>(limit, static_cast<long>(kMaxWork / (N + M)) + 1);
    std::vector<long> v(2 * static_cast<size_t>(limit) + 3, 0);
    long offset = limit + 1;
    std::vector<std::vector<long>> trace;  // v[-d..d] before step d
    long found = -1;
    for (long d = 0; d <= limit && found < 0; ++d) {
        trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
        for (long k = -d; k <= d; k += 2) {
            long x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1]))
                         ? v[offset + k + 1]
                         : v[offset + k - 1] + 1;
            long y = x - k;
            while (x < N && y < M && a[a0 + x] == b[b0 + y]) ++x, ++y;
            v[offset + k] = x;
            if (x >= N && y >= M) {
                found = d;
                break;
            }
        }
    }
    if (found < 0) return false;

    std::vector<Op> reversed;
    long x = N, y = M;
    for (long d = found; d > 0; --d) {
        // v as step d found it, element j standing for diagonal j - d.
        const std::vector<long>& before = trace[static_cast<size_t>(d)];
        long k = x - y;
        auto vPrev = [&](long kk) { return before[static_cast<size_t>(kk + d)]; };
        bool down = k == -d || (k != d && vPrev(k - 1) < vPrev(k + 1));
        long prevK = down ? k + 1 : k - 1;
        long prevX = vPrev(prevK);
        long prevY = prevX - prevK;
        long startX = down ? prevX : prevX + 1;
        while (x > startX) {
            reversed.push_back(Op::kEqual);
            --x, --y;
        }
        reversed.push_back(down ? Op::kInsert : Op::kDelete);
        x = prevX;
        y = prevY;
    }
    while (x > 0) {
        reversed.push_back(Op::kEqual);
        --x, --y;
    }
    ops.assign(reversed.rbegin(), reversed.rend());
    return true;
}

std::string range(size_t start, size_t count) {
    // A hunk that adds to or removes everything of one side starts at the line before it.
    if (count == 0) return std::to_string(start) + ",0";
    if (count == 1) return std::to_string(start + 1);
    return std::to_string(start + 1) + "," + std::to_string(count);
}

// One line of a hunk; the content's control characters escaped, but for tab and line feed.
void appendLine(std::string& out, char mark, const std::string& line) {
    out.push_back(mark);
    out += printable(line, "\t\n");
    if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// The content of the file open as fd, for a diff; false when it is too large or unreadable.
bool readSmallFile(int fd, std::string& content) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxDiffBytes) return false;
    std::optional<std::string> read = readDescriptor(fd, static_cast<size_t>(kMaxDiffBytes));
    if (!read) return false;
    content = std::move(*read);
    return true;
}

// What the dry run says where the real stage would end with error.
std::string stageEnd(const std::exception_ptr& error) {
    std::string what;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = errorDescription(e);
    }
    return "Managed files: the stage would end here: " + printable(what) +
           "\n(no file after this point and no post-update command would be handled)\n";
}

// What processUnblockRequest would do for the request: the commands it would hand the runner
// for a valid IP (unblockCommandsFor), each with the guard's verdict.
void describeUnblock(std::int64_t id, const std::string& ip, const Settings& settings,
                     std::string& out) {
    out += "Unblock request " + std::to_string(id) + " for " + printable(ip) + ":\n";
    if (!isValidIpAddress(ip)) {
        out += "  would refuse it (invalid IP address) and run nothing\n";
        out += "  would confirm it with success 0 (not sent in a dry run)\n";
        return;
    }
    const UnblockCommands commands = unblockCommandsFor(ip);
    for (const std::string& command : commands.csf) {
        out += "  would run: " + verdict(command, settings) + "\n";
    }
    out += "  where Imunify360 is installed (not probed in a dry run):\n";
    out += "    if on its drop list, would run: " + verdict(commands.dropDelete, settings) + "\n";
    out += "    if on its captcha list, would run: " + verdict(commands.captchaDelete, settings) +
           "\n";
    out += "    would run: " + verdict(commands.whitelistAdd, settings) + "\n";
    out += "  would confirm it to the server (not sent in a dry run)\n";
}

}  // namespace

std::string unifiedDiff(const std::string& oldText, const std::string& newText,
                        const std::string& oldLabel, const std::string& newLabel) {
    if (oldText == newText) return "";
    std::string header = "--- " + printable(oldLabel) + "\n+++ " + printable(newLabel) + "\n";
    if (oldText.find('\0') != std::string::npos || newText.find('\0') != std::string::npos) {
        return header + "Binary content differs\n";
    }
    std::vector<std::string> a = splitLines(oldText), b = splitLines(newText);
    size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
        ++suffix;
    }
    size_t n = a.size() - prefix - suffix, m = b.size() - prefix - suffix;
    std::vector<Op> middle;
    if (!shortestEdits(a, prefix, n, b, prefix, m, middle)) {
        middle.assign(n, Op::kDelete);
        middle.insert(middle.end(), m, Op::kInsert);
    }
    std::vector<Op> ops(prefix, Op::kEqual);
    ops.insert(ops.end(), middle.begin(), middle.end());
    ops.insert(ops.end(), suffix, Op::kEqual);

    // Hunks: changes with up to 2 * kContext equal lines between them share one.
    std::string out = header;
    size_t i = 0;
    while (i < ops.size()) {
        while (i < ops.size() && ops[i] == Op::kEqual) ++i;
        if (i == ops.size()) break;
        size_t end = i;  // one past the hunk's last change
        for (size_t j = i; j < ops.size(); ++j) {
            if (ops[j] != Op::kEqual) {
                end = j + 1;
            } else if (j - end + 1 > 2 * kContext) {
                break;
            }
        }
        size_t first = i >= kContext ? i - kContext : 0;
        size_t last = std::min(ops.size(), end + kContext);
        // Positions in a and b at the hunk's first operation.
        size_t ai = 0, bi = 0;
        for (size_t j = 0; j < first; ++j) {
            if (ops[j] != Op::kInsert) ++ai;
            if (ops[j] != Op::kDelete) ++bi;
        }
        std::string body;
        size_t aCount = 0, bCount = 0;
        for (size_t j = first; j < last; ++j) {
            if (ops[j] == Op::kEqual) {
                appendLine(body, ' ', a[ai + aCount]);
                ++aCount, ++bCount;
            } else if (ops[j] == Op::kDelete) {
                appendLine(body, '-', a[ai + aCount]);
                ++aCount;
            } else {
                appendLine(body, '+', b[bi + bCount]);
                ++bCount;
            }
        }
        out += "@@ -" + range(ai, aCount) + " +" + range(bi, bCount) + " @@\n" + body;
        i = last;
    }
    return out;
}

std::string describePendingUnblocks(const std::string& body, bool debug, bool& failed,
                                    const Settings& settings) {
    std::string out;
    bool any = false;
    // handlePendingUnblocks logs a malformed body at WARNING or ERROR and hands on only the
    // well-formed "unblock" requests, exactly as the real stage sees them.
    bool usable = handlePendingUnblocks(body, debug, [&](std::int64_t id, const std::string& ip) {
        any = true;
        describeUnblock(id, ip, settings, out);
    });
    if (!usable) {
        failed = true;
        return "Pending unblocks: the answer cannot be used (see the log)\n";
    }
    if (!any) out += "Pending unblocks: none\n";
    return out;
}

std::string describeConfigUpdates(const json& updates, bool showDiff, bool& failed,
                                  const Settings& settings) {
    std::string out;
    if (isEmptyDocument(updates)) return "Managed files: no updates\n";
    auto configs = updates.is_object() ? updates.find("configs") : updates.end();
    if (!updates.is_object() || configs == updates.end() || isEmptyDocument(*configs)) {
        return "Managed files: no config updates needed\n";
    }
    std::set<std::string> commands;
    std::string diffs;
    // The stage's own plan, so the verdicts are the ones the real run would act on.
    UpdatePlanner planner = startPlanning(*configs, settings.managedPaths);
    for (;;) {
        std::vector<PlannedUpdate> batch = planNextUpdates(planner);
        if (batch.empty() && !planner.repeatAhead) break;
        for (const PlannedUpdate& planned : batch) {
            const std::string shown = printable(planned.path);
            switch (planned.verdict) {
                case UpdateVerdict::Invalid:
                    out += "would skip an update without its required fields\n";
                    continue;
                case UpdateVerdict::Empty:
                    out += "would skip an update with an empty path or content\n";
                    continue;
                case UpdateVerdict::Unchanged:
                    out += shown + ": unchanged\n";
                    continue;
                case UpdateVerdict::Refused:
                    out += shown + ": would refuse (" + printable(planned.reason) + ")\n";
                    continue;
                case UpdateVerdict::Failed:
                    out += shown + ": would refuse (" + printable(planned.reason) + ")\n";
                    break;
                case UpdateVerdict::Write: {
                    bool exists = planned.fileFd >= 0;
                    out += shown + (exists ? ": would update\n" : ": would create\n");
                    if (!showDiff) break;
                    std::string old;
                    if (exists && !readSmallFile(planned.fileFd, old)) {
                        diffs += "--- " + shown + "\n(current content not readable for a diff)\n";
                    } else {
                        diffs += unifiedDiff(old, std::string(planned.content),
                                             exists ? planned.path : "/dev/null",
                                             planned.path + " (from the server)");
                    }
                    break;
                }
            }
            if (planned.commandError) {
                failed = true;
                return out + stageEnd(planned.commandError);
            }
            if (!planned.command.empty()) commands.insert(planned.command);
        }
    }
    if (planner.stop) {
        failed = true;
        return out + stageEnd(planner.stop);
    }
    out += diffs;
    for (const std::string& command : commands) {
        out += "would run post-update command: " + verdict(command, settings) + "\n";
    }
    return out;
}

int runDryRun(const Settings& settings, bool debug, bool showDiff) {
    const std::string& server = settings.server;
    const std::string& token = settings.token;
    logMessage("INFO", "Dry run: one cycle that changes nothing and confirms nothing", debug);
    bool failed = false;
    std::printf("Dry run against %s: nothing is written, run or confirmed.\n",
                printable(server).c_str());
    std::printf(
        "Scheduled commands: not fetched (the server may count a fetch as their delivery)\n");
    std::fflush(stdout);

    RequestResult pending = getRequest(server, token, "/api/blocklist/pending-unblocks", false, "",
                                       {}, kSmallAnswerLimit);
    if (!pending) {
        logMessage("ERROR", "Failed to fetch pending unblocks: No response from API", debug);
        std::printf("Pending unblocks: the request failed (no response)\n");
        failed = true;
    } else if (pending->status != 200) {
        logMessage(
            "ERROR",
            "HTTP Error " + std::to_string(pending->status) + " while fetching pending unblocks",
            debug);
        std::printf("Pending unblocks: the request failed (HTTP %d)\n", pending->status);
        failed = true;
    } else if (signedAnswers() &&
               !admitSignedAnswer("/api/blocklist/pending-unblocks", AnswerUse::Look,
                                  pending->headers, pending->body, debug, nullptr)) {
        std::printf("Pending unblocks: the answer was refused (see the log)\n");
        failed = true;
    } else {
        std::fputs(describePendingUnblocks(pending->body, debug, failed, settings).c_str(), stdout);
    }
    std::fflush(stdout);

    try {
        TrackedFileList tracked = fetchTrackedFiles(server, token, debug);
        if (tracked.kind != TrackedFileList::Kind::List) {
            std::printf("Managed files: the file list could not be fetched (see the log)\n");
            failed = true;
        } else {
            std::set<std::string> changed =
                collectChangedPaths(tracked, settings.managedPaths, debug);
            if (changed.empty()) {
                std::printf("Managed files: all up to date\n");
            } else {
                json updates = fetchConfigUpdates(server, token, changed, debug);
                if (updates.is_null()) {
                    std::printf("Managed files: the updates could not be fetched (see the log)\n");
                    failed = true;
                } else {
                    std::fputs(describeConfigUpdates(updates, showDiff, failed, settings).c_str(),
                               stdout);
                }
            }
        }
    } catch (const std::exception& e) {
        std::printf("Managed files: the file list cannot be used: %s\n",
                    printable(errorDescription(e)).c_str());
        failed = true;
    }
    logMessage("INFO", std::string("Dry run finished") + (failed ? " with failed requests" : ""),
               debug);
    return failed ? 1 : 0;
}
