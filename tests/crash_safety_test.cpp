// Crash-safety of managed files: the real agent rewrites a set of managed files in every cycle
// (the server alternates between two versions of each) and is killed with SIGKILL at random
// moments, hundreds of times. After every kill each file must hold one of its two versions
// whole, with its mode kept. How many kills fell inside a rewrite is told by the temporary
// files left behind, which are counted and removed.
//
// KESTRO_CRASH_KILLS sets the number of kills (scripts/crash-safety.sh runs many more).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "managed_files.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

const char kToken[] = "crash-Safety-t0ken-41b2";
const int kFiles = 4;
const mode_t kMode = 0640;

int killCount() {
    const char* text = std::getenv("KESTRO_CRASH_KILLS");
    int count = text ? std::atoi(text) : 0;
    return count > 0 ? count : 300;
}

// How often text stands in the file at path: a raw count, cheap enough to poll the log with.
int occurrences(const std::string& path, const std::string& text) {
    std::string content = readFile(path);
    int count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
        ++count;
    return count;
}

// waitUntil's 10 ms steps would shift each kill's moment by up to as much as a rewrite lasts
// (under the sanitizers, a kill then mostly lands after it): the log is looked at every 0.1 ms.
bool waitClosely(const std::function<bool()>& cond, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Two versions per file, of different lengths and bytes, so that a mix or a cut is seen.
std::string version(int file, int which) {
    size_t size = which == 0 ? 512 * 1024 : 300 * 1024 + 77;
    return std::string(size, static_cast<char>((which == 0 ? 'a' : 'A') + file));
}

}  // namespace

TEST(CrashSafety, EveryManagedFileHoldsOneWholeVersionAfterSigkill) {
    TempDir dir;
    std::string log = writeAgentConfig(dir, kToken, {{"check_interval", "0"}});
    std::vector<std::string> paths;
    nlohmann::json tracked = nlohmann::json::object();
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(dir.file("managed" + std::to_string(i) + ".conf"));
        writeFile(paths[i], version(i, 0));
        chmod(paths[i].c_str(), kMode);
        tracked[paths[i]] = std::string(40, '0');  // never matches: asked for in every cycle
    }

    // Every update response brings the other version of every file.
    std::string updates[2];
    for (int which = 0; which < 2; ++which) {
        nlohmann::json configs = nlohmann::json::array();
        for (int i = 0; i < kFiles; ++i) {
            std::string content = version(i, which);
            configs.push_back({{"target_path", paths[i]},
                               {"content", content},
                               {"hash", sha1Hex(content)},
                               {"post_update_command", nullptr}});
        }
        updates[which] = nlohmann::json({{"configs", configs}}).dump();
    }
    TestServer server;
    server.respond("/api/agent/list-files", 200,
                   nlohmann::json({{"tracked_files", tracked}}).dump());
    long responses = 0;
    server.respondWith("/api/agent/get-updates", [&](const RecordedRequest&) {
        CannedResponse answer;
        answer.body = updates[++responses % 2];
        return answer;
    });

    // How long applying a response takes here, from its first line to the last file's
    // "Updated" (the median of five): the files are written together and renamed together, so
    // the kills must spread over that whole span, however fast the disk is.
    const std::string applying = "Processing received config updates...";
    const std::string lastUpdated = "Updated " + paths[kFiles - 1];
    std::vector<long> spansUs;
    {
        AgentProcess agent({}, dir.path());
        for (int cycle = 0; cycle < 5; ++cycle) {
            int before = occurrences(log, lastUpdated);
            int started = occurrences(log, applying);
            ASSERT_TRUE(waitClosely([&] { return occurrences(log, applying) > started; }, 30000));
            auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(waitClosely([&] { return occurrences(log, lastUpdated) > before; }, 30000));
            spansUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
        }
        agent.stop(SIGKILL);
    }
    std::sort(spansUs.begin(), spansUs.end());
    const long windowUs = std::clamp(2 * spansUs[spansUs.size() / 2] + 5000, 10000L, 200000L);
    // Temporary files of ours left behind, removed: a kill fell inside a rewrite.
    auto removeTemporaries = [&] {
        bool found = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            std::string name = entry.path().filename();
            if (name.rfind(".kestro-", 0) == 0) {
                found = true;
                std::filesystem::remove(entry.path());
            }
        }
        return found;
    };
    removeTemporaries();
    const int calibrationRewrites = countMessage(log, "Updated " + paths[0]);

    std::mt19937 random(std::random_device{}());
    // Counted from the moment the agent starts applying a response, so that the kills spread
    // over the rewrites rather than over the start-up and the requests before them.
    std::uniform_int_distribution<long> delayUs(0, windowUs);
    const int kills = killCount();
    int duringRewrite = 0;
    long rewrites = 0;
    for (int k = 0; k < kills; ++k) {
        {
            int before = occurrences(log, applying);
            AgentProcess agent({}, dir.path());
            ASSERT_TRUE(waitClosely([&] { return occurrences(log, applying) > before; }, 30000))
                << "kill " << k << ": the agent never applied an update";
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
            agent.stop(SIGKILL);
        }
        duringRewrite += removeTemporaries();
        for (int i = 0; i < kFiles; ++i) {
            std::string content = readFile(paths[i]);
            ASSERT_TRUE(content == version(i, 0) || content == version(i, 1))
                << "kill " << k << ": " << paths[i] << " holds " << content.size()
                << " bytes of neither version";
            struct stat st {};
            ASSERT_EQ(lstat(paths[i].c_str(), &st), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode));
            ASSERT_EQ(st.st_mode & 07777, kMode) << paths[i];
        }
    }
    rewrites = countMessage(log, "Updated " + paths[0]) - calibrationRewrites;
    EXPECT_EQ(readFile(log).find(kToken), std::string::npos);
    std::printf(
        "crash-safety: %d kills, %d of them inside a rewrite (temporary file left behind), "
        "%ld rewrites of the first file logged; kills 0-%ld us after the start of an update\n",
        kills, duringRewrite, rewrites, windowUs);
    // The kills must really have hit the writing: otherwise the test proves nothing.
    EXPECT_GE(duringRewrite, std::max(3, kills / 40));
    EXPECT_GT(rewrites, kills / 4);
}
