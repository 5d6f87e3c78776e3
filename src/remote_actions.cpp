// Placeholder bodies; the remote-actions stages are being written.
#include "remote_actions.h"

bool isCommandAllowed(const std::string&) { return false; }
bool runCommand(const std::string&, bool) { return false; }
void fetchExecutionTargets(const std::string&, const std::string&, bool) {}
void handleExecutionTargets(const std::string&, bool, const CommandRunner&) {}
void fetchPendingUnblocks(const std::string&, const std::string&, bool) {}
void handlePendingUnblocks(const std::string&, bool, const UnblockHandler&) {}
bool isValidIpAddress(const std::string&) { return false; }
std::string shellQuote(const std::string& word) { return word; }
void processUnblockRequest(const std::string&, const std::string&, std::int64_t,
                           const std::string&, bool) {}
