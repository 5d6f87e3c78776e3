// What the remote-actions tests share: a log in a temporary directory, the fake firewall
// tools on PATH (restored afterwards), and a recorder for the stages' callbacks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace testing_support {

class RemoteActionsFixture : public testing::Test {
  protected:
    // Puts the named fake firewall programs first on PATH; the others are then missing.
    FakeTools& installTools(Firewall firewall);
    // "LEVEL message" for each log line so far.
    std::vector<std::string> entries() const;
    // Empties the log.
    void clearLog() const;

    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
    std::unique_ptr<FakeTools> tools_;
};

// The message nlohmann::json gives when it refuses to parse text.
std::string jsonParseError(const std::string& text);

}  // namespace testing_support
