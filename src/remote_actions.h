// Remote actions: the scheduled executions and the pending IP unblocks, both carried out
// through the command runner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command_runner.h"
#include "cycle_report.h"

// Carries out one unblock request (id, IP).
using UnblockHandler = std::function<void(std::int64_t id, const std::string& ip)>;

// The limit of the answers small by nature (execution-check, pending-unblocks): 8 MiB, below
// max_response_size.
extern const size_t kSmallAnswerLimit;

// GET "/api/agent/execution-check" and hand each scheduled command to run; a
// failed request is logged and ends the stage; the outcome goes to report, when given.
void fetchExecutionTargets(const std::string& server, const std::string& token, bool debug,
                           const CommandRunner& run = runCommand, CycleReport* report = nullptr);

// Reads an execution-check body and hands each scheduled command to run; never throws.
void handleExecutionTargets(const std::string& body, bool debug, const CommandRunner& run,
                            CycleReport* report = nullptr);

// GET "/api/blocklist/pending-unblocks" and carry out each "unblock" request through
// processUnblockRequest; a failed request is logged and ends the stage.
// Each command runs under limits; the outcome goes to report, when given.
void fetchPendingUnblocks(const std::string& server, const std::string& token, bool debug,
                          const CommandLimits& limits = {}, CycleReport* report = nullptr);

// Reads a pending-unblocks body and hands each well-formed "unblock" request to carryOut;
// never throws. False when the body is no JSON or holds no 'pending_unblocks' list.
bool handlePendingUnblocks(const std::string& body, bool debug, const UnblockHandler& carryOut,
                           CycleReport* report = nullptr);

// True for an IPv4 or IPv6 address as inet_pton reads it, optionally with "/" and a prefix
// length (0-32 or 0-128); false for anything else.
bool isValidIpAddress(const std::string& ip);

// The commands an unblock of ip hands the runner, in their order: the three CSF calls always;
// the Imunify360 ones where that tool is installed (the probe says), the two deletions only
// for an IP on that list (their probes say). The real unblock and the dry run both take them
// from here.
struct UnblockCommands {
    std::vector<std::string> csf;
    std::string imunifyProbe;
    std::string dropProbe, dropDelete;
    std::string captchaProbe, captchaDelete;
    std::string whitelistAdd;
};
UnblockCommands unblockCommandsFor(const std::string& ip);

// Clears the IP from CSF and, where installed, Imunify360, then confirms the request to the
// server at "/api/blocklist/unblock-confirm". An IP that is no address runs nothing; it and a
// host with neither tool are confirmed with "success" 0. The commands run under limits; the
// outcomes go to the log, and an unblock carried out is counted in report, when given.
void processUnblockRequest(const std::string& server, const std::string& token, std::int64_t id,
                           const std::string& ip, bool debug, const CommandLimits& limits = {},
                           CycleReport* report = nullptr);
