/*
 * Swaps the fake tools on PATH, reads and clears the log that logFilePath names, and captures the
 * JSON parser's own error text for tests to compare with.
 */
#include "support/remote_fakes.h"

#include <stdlib.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "log.h"

namespace testing_support {

FakeTools& RemoteActionsFixture::installTools(Firewall firewall) {
    tools_.reset();  // its PATH goes back before the new one is saved
    tools_ = std::make_unique<FakeTools>(firewall);
    tools_->installOnPath();
    return *tools_;
}

std::vector<std::string> RemoteActionsFixture::entries() const { return logEntries(logFilePath); }

// Deletes the file; the result is ignored, so a log not yet written is fine.
void RemoteActionsFixture::clearLog() const { std::remove(logFilePath.c_str()); }

std::string jsonParseError(const std::string& text) {
    try {
        nlohmann::json parsed = nlohmann::json::parse(text);
        // Accepted text comes back in parentheses, so a wrong expectation shows what was parsed.
        return "(parsed as " + parsed.dump() + ")";
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace testing_support
