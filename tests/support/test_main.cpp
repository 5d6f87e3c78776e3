// Test entry: moves the process into a network namespace of its own with only a loopback
// interface, so every test process has 127.0.0.1:443 to itself and nothing leaves the machine,
// and fails every test that leaves process-wide state changed for the tests after it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "support/harness.h"
#include "support/process_state.h"

namespace {

// The whole suite runs in one process as well as one process per test: a test that leaves
// SIGPIPE ignored, PATH, the log path, the command time-out or the working directory changed
// would make the tests after it pass or fail for its sake. Such a test fails here, and the
// state is put back so that the next one starts clean.
class ProcessStateListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        before_ = testing_support::captureProcessState();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        auto changes =
            testing_support::processStateChanges(before_, testing_support::captureProcessState());
        for (const auto& change : changes) ADD_FAILURE() << "the test left " << change;
        if (!changes.empty()) testing_support::restoreProcessState(before_);
    }

    testing_support::ProcessState before_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The agent and its children trust the test CA only.
    if (!testing::GTEST_FLAG(list_tests) && !testing_support::enterTestNetwork()) {
        std::fprintf(stderr,
                     "warning: cannot enter a private network namespace (not root?); "
                     "tests that need a server will fail\n");
    }
    // The agent keeps backups under /var/lib/kestro-agent, logs to /var/log/kestro-agent.log and
    // writes its status to /run/kestro-agent by default; private tmpfs mounts there let every
    // test run with the defaults without writing to the host's.
    if (!testing::GTEST_FLAG(list_tests) && !testing_support::enterPrivateSystemDirs()) {
        std::fprintf(stderr,
                     "warning: cannot mount a private /var/lib, /var/log and /run; backups and "
                     "default logs reach the host\n");
    }
    // Appended after the default printer, so it reports before the printer's verdict line.
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateListener);
    return RUN_ALL_TESTS();
}
