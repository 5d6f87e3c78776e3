#include "support/remote_fakes.h"

#include <stdlib.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "log.h"

namespace testing_support {

void RemoteActionsFixture::SetUp() {
    const char* path = getenv("PATH");
    savedPath_ = path ? path : "/usr/bin:/bin";
    logFilePath = dir_.file("agent.log");
}

void RemoteActionsFixture::TearDown() { setenv("PATH", savedPath_.c_str(), 1); }

FakeTools& RemoteActionsFixture::installTools(bool withCsf, bool withImunify) {
    tools_ = std::make_unique<FakeTools>(withCsf, withImunify);
    tools_->installOnPath();
    return *tools_;
}

std::vector<std::string> RemoteActionsFixture::entries() const { return logEntries(logFilePath); }

void RemoteActionsFixture::clearLog() const { std::remove(logFilePath.c_str()); }

std::string jsonParseError(const std::string& text) {
    try {
        nlohmann::json parsed = nlohmann::json::parse(text);
        return "(parsed as " + parsed.dump() + ")";
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace testing_support
