// Health outside the log: the status file after good and failed cycles, --status and its exit
// codes, the metrics file, and the notifications to systemd.
#include "status.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "config.h"
#include "support/harness.h"
#include "version.h"

using namespace testing_support;
using nlohmann::json;

namespace {

// Runs the agent binary against a local test server and fake tools, and judges it by what it
// leaves behind: the status file, the metrics file, the log, the output and the exit code. The
// fixture gives a test its own directory, server and config; the test then chooses the server's
// answers, runs a single cycle or a lasting process, and reads the results. The tests outside the
// fixture call the status functions directly with built values, so that ages and texts are exact.
// The metrics test rests on a strict parser written here, which is first tried on broken text.
const char kToken[] = "tok-status-77aa";

// True when text has the shape: each '#' stands for one digit, every other character for
// itself.
bool fitsShape(const std::string& text, const std::string& shape) {
    // Equal length comes first, so the loop can index both strings by the same i. "2026-1-15"
    // against "####-##-##" ends here, with 9 characters against 10.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // A '#' in the shape takes exactly one digit, so "12 s" does not fit "# s"; callers
        // thereby also limit how large a number may be.
        if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

// Formats in the local zone of the test process, so a comparison with the agent's text holds as
// long as both run in the same zone. The text takes 8 characters and its terminator, well within
// the 16.
std::string clock(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// A test starts with csf and systemctl faked on PATH and a config whose status file lies in run/,
// a directory SetUp does not make. Answers are chosen in the test itself, before the agent starts
// or, in service mode, while it runs.
class StatusTest : public testing::Test {
  protected:
    void SetUp() override {
        // The redirection overwrites the env file, so it holds the environment of the latest
        // systemctl call. It is written before the exit code is chosen, so a failing call is
        // recorded too.
        tools_.add("systemctl", "env > \"$dir/env\"\n[ \"$1\" = fail ] && exit 3\nexit 0\n");
        tools_.installOnPath();
        configure({});
    }

    void configure(std::vector<std::pair<std::string, std::string>> extra) {
        // The status path is added on each call, so a test that calls configure again with its own
        // settings still finds the file where statusPath() looks. Such a call belongs before the
        // agent is started.
        extra.emplace_back("status_file", statusPath());
        writeAgentConfig(dir_, kToken, extra);
        chmod(dir_.file("kestro-agent.conf").c_str(), 0600);
    }
    std::string statusPath() const { return dir_.file("run/status.json"); }
    std::string logPath() const { return dir_.file("agent.log"); }
    // The parser throws on text that is not JSON. The service-mode test polls through this
    // function and catches that; elsewhere the exception fails the test.
    json status() const { return json::parse(readFile(statusPath())); }

    // Every stage has work and does it: a command, an unblock through csf, a file update.
    void answerWell() {
        server_.respond("/api/agent/execution-check", 200,
                        R"({"executions":[{"command":"systemctl restart lfd"}]})");
        server_.respond("/api/blocklist/pending-unblocks", 200,
                        R"({"pending_unblocks":[{"id":7,"ip":"192.0.2.10","action":"unblock"}]})");
        server_.respond("/api/blocklist/unblock-confirm", 200, "{}");
        // The JSON library reads a braced list as an object when every element is a pair that
        // begins with a string. This one becomes {"tracked_files": {path: hash}}.
        json list = {{"tracked_files", {{managed(), std::string(40, '0')}}}};
        server_.respond("/api/agent/list-files", 200, list.dump());
        // The additional brace level makes "configs" an array holding one object. Dropping it
        // would turn the entry into a plain object keyed by "target_path" and the rest.
        json updates = {{"configs",
                         {{{"target_path", managed()},
                           {"content", "new\n"},
                           {"hash", std::string(40, '1')},
                           {"post_update_command", "systemctl reload x"}}}}};
        server_.respond("/api/agent/get-updates", 200, updates.dump());
    }
    // Two stages fail, each in its own way; the third has nothing to do.
    void answerBadly() {
        // The two failures have different causes, a status code and an unreadable body, so their
        // reasons can be told apart in the status file. The empty list lets the files stage end
        // well, which shows that one good stage does not make the cycle good.
        server_.respond("/api/agent/execution-check", 500, "{}");
        server_.respond("/api/blocklist/pending-unblocks", 200, "not json");
        server_.respond("/api/agent/list-files", 200, R"({"tracked_files":{}})");
    }
    std::string managed() const { return dir_.file("managed.conf"); }

    // Members are destroyed in reverse order, so the directory outlives the server and the tools
    // declared after it.
    TempDir dir_;
    TestServer server_;
    // csf, and a systemctl that records its environment and fails for "systemctl fail ...".
    FakeTools tools_{Firewall::Csf};
    std::string systemctlEnvironment() const { return readFile(tools_.file("env")); }
};

}  // namespace

TEST_F(StatusTest, AGoodCycle) {
    answerWell();
    // With --once the process ends after its cycle, so the files can be read without waiting or
    // polling.
    ProcessResult once = runAgentBinary({"--once"}, dir_.path());
    ASSERT_EQ(once.exitStatus, 0);
    json document = status();
    const json& cycle = document.at("last_cycle");
    EXPECT_EQ(cycle.at("result"), "good");
    // The stages are an array, so this comparison fixes their order as well as their outcomes. The
    // absence of "reason" on a good stage is checked too.
    EXPECT_EQ(cycle.at("stages"), json::parse(R"([{"name":"executions","outcome":"ok"},
        {"name":"unblocks","outcome":"ok"},{"name":"files","outcome":"ok"}])"));
    // The scheduled command, three csf commands of the unblock, the post-update command.
    EXPECT_EQ(cycle.at("counts"), json::parse(R"({"commands_run":5,"commands_blocked":0,
        "commands_failed":0,"unblocks_done":1,"files_updated":1,"files_failed":0})"));
    EXPECT_EQ(document.at("consecutive_failed_cycles"), 0);
    // A good cycle is identified by its start, not its end; the metrics test expects the same.
    EXPECT_EQ(document.at("last_good_cycle"), cycle.at("start"));
    EXPECT_TRUE(fitsShape(cycle.at("start"), "####-##-##T##:##:##Z")) << cycle.at("start");
    EXPECT_TRUE(fitsShape(cycle.at("end"), "####-##-##T##:##:##Z")) << cycle.at("end");
    // The version is written out here, while the metrics test takes it from KESTRO_VERSION. This
    // line has to change along with the version the agent reports.
    EXPECT_EQ(document.at("version"), "1.3.8");
    EXPECT_EQ(readFile(managed()), "new\n");
    // The status directory was made, and only the status file is in it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("run"))) {
        names.push_back(entry.path().filename());
    }
    // Comparing the whole list also catches a temporary file left beside the status file.
    EXPECT_EQ(names, std::vector<std::string>{"status.json"});
    // The whole mode is compared, so a missing read bit for other users fails the test just as an
    // additional write bit would.
    EXPECT_EQ(std::filesystem::status(statusPath()).permissions(), std::filesystem::perms(0644));

    ProcessResult shown = runAgentBinary({"--status"}, dir_.path());
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_EQ(shown.err, "");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The age that follows depends on the clock and is left out.
    EXPECT_EQ(shown.out.rfind("Last cycle good, ", 0), 0u) << shown.out;
    // The expected lines include their padding and line feed, so a changed column width or
    // trailing text on a line fails here.
    for (const char* line :
         {"  executions      ok\n", "  unblocks        ok\n", "  files           ok\n",
          "Commands          5 run, 0 blocked, 0 failed\n", "Unblocks          1 done\n",
          "Files             1 updated, 0 failed\n", "Failed in a row   0\n"}) {
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << shown.out;
    }
}

TEST_F(StatusTest, AFailedCycle) {
    answerBadly();
    ASSERT_EQ(runAgentBinary({"--once"}, dir_.path()).exitStatus, 1);
    json document = status();
    const json& cycle = document.at("last_cycle");
    EXPECT_EQ(cycle.at("result"), "failed");
    // The reason is part of the stored stage, so --status can print it later without the log.
    EXPECT_EQ(cycle.at("stages"), json::parse(R"([
        {"name":"executions","outcome":"failed","reason":"HTTP 500"},
        {"name":"unblocks","outcome":"failed","reason":"the answer is no valid JSON"},
        {"name":"files","outcome":"ok"}])"));
    EXPECT_EQ(document.at("consecutive_failed_cycles"), 1);
    // The directory is new and its one cycle failed, so there is no good cycle to name; the field
    // is present and null rather than left out.
    EXPECT_TRUE(document.at("last_good_cycle").is_null());

    ProcessResult shown = runAgentBinary({"--status"}, dir_.path());
    // The exit code of --status follows the last cycle: 0 when good, 1 when failed. The value 3,
    // for no usable status, is covered further down.
    EXPECT_EQ(shown.exitStatus, 1);
    EXPECT_EQ(shown.out.rfind("Last cycle failed (1 in a row); no good cycle since the agent "
                              "started ",
                              0),
              0u)
        << shown.out;
    EXPECT_NE(shown.out.find("  executions      failed: HTTP 500\n"), std::string::npos);
}

TEST_F(StatusTest, FailuresInsideAStageFailIt) {
    // The first command runs and makes the fake systemctl exit with 3; the second is expected to
    // be refused before it runs. Together they show that failed and blocked commands are counted
    // apart.
    server_.respond("/api/agent/execution-check", 200,
                    R"({"executions":[{"command":"systemctl fail now"},{"command":"rm -rf /"}]})");
    server_.respond("/api/blocklist/pending-unblocks", 200, R"({"pending_unblocks":[]})");
    // The parent directory is never created, so the update for this path fails at writing,
    // although the server's answers are well formed.
    json list = {{"tracked_files", {{dir_.file("no-such-dir/x.conf"), std::string(40, '0')}}}};
    server_.respond("/api/agent/list-files", 200, list.dump());
    json updates = {{"configs",
                     {{{"target_path", dir_.file("no-such-dir/x.conf")},
                       {"content", "x\n"},
                       {"hash", std::string(40, '1')}}}}};
    server_.respond("/api/agent/get-updates", 200, updates.dump());
    ASSERT_EQ(runAgentBinary({"--once"}, dir_.path()).exitStatus, 1);
    const json cycle = status().at("last_cycle");
    EXPECT_EQ(cycle.at("stages"), json::parse(R"([
        {"name":"executions","outcome":"failed","reason":"1 command failed"},
        {"name":"unblocks","outcome":"ok"},
        {"name":"files","outcome":"failed","reason":"1 file could not be written"}])"));
    // A command that ran and failed counts under both commands_run and commands_failed, while the
    // blocked one counts only as blocked. That is why the stage's reason above speaks of 1 failed
    // command, not 2.
    EXPECT_EQ(cycle.at("counts"), json::parse(R"({"commands_run":1,"commands_blocked":1,
        "commands_failed":1,"unblocks_done":0,"files_updated":0,"files_failed":1})"));
}

TEST_F(StatusTest, ConsecutiveFailuresAndTheLastGoodCycleInServiceMode) {
    answerWell();
    configure({{"check_interval", "1"}});
    AgentProcess agent({}, dir_.path());
    // The status file first appears when a cycle has ended. Reading it right after this wait
    // relies on it being put in place whole.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(statusPath()); }));
    std::string goodStart = status().at("last_cycle").at("start");
    answerBadly();
    // The agent keeps running while the answers change, so a cycle may still have seen the good
    // ones. Waiting for two failures in a row, for up to 15 seconds, makes the figures below
    // independent of that moment.
    ASSERT_TRUE(waitUntil(
        [&] {
            try {
                return status().at("consecutive_failed_cycles").get<int>() >= 2;
            } catch (const std::exception&) {
                return false;  // a half-written file would land here; atomic writes never do
            }
        },
        15000));
    json document = status();
    // More good cycles may have run after goodStart was read, hence "not earlier" instead of
    // "equal". Comparing the strings works because this fixed-width UTC form sorts in order of
    // time.
    EXPECT_GE(document.at("last_good_cycle").get<std::string>(), goodStart);
    EXPECT_GE(document.at("failed_cycles").get<int>(), 2);
    // The first cycle was good, so the total has to stay above the number of failed cycles.
    EXPECT_GT(document.at("cycles").get<int>(), document.at("failed_cycles").get<int>());
    ProcessResult shown = runAgentBinary({"--status"}, dir_.path());
    EXPECT_EQ(shown.exitStatus, 1);
    std::string summary = shown.out.substr(0, shown.out.find('\n'));
    // The single '#' places need fewer than ten failures and an age below ten seconds, so --status
    // must run soon after the wait.
    EXPECT_TRUE(fitsShape(summary, "Last cycle failed (# in a row); last good cycle # s ago."))
        << shown.out;
    agent.stop();
}

TEST_F(StatusTest, NoStatusYetOrAnUnusableOne) {
    // A missing file has its own message and leaves standard output empty, so a script can tell it
    // from a report.
    ProcessResult none = runAgentBinary({"--status"}, dir_.path());
    EXPECT_EQ(none.exitStatus, 3);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "No status yet: " + statusPath() +
                            " does not exist (the agent writes it at the end of each check "
                            "cycle)\n");
    std::filesystem::create_directories(dir_.file("run"));
    // The texts go from unreadable to nearly right: empty, cut short, an array at the top, a
    // number for a time, words for times, and lastly good times without last_good_cycle. The last
    // shows that a missing last_good_cycle is refused, although null is a valid value for it.
    static const char* broken[] = {
        "",
        "{\"last_cycle\":",
        "[]",
        "{\"last_cycle\":{\"start\":1}}",
        "{\"last_cycle\":{\"start\":\"yesterday\",\"end\":\"now\"},\"last_good_cycle\":null}",
        "{\"last_cycle\":{\"start\":\"2026-01-15T10:42:07Z\",\"end\":\"2026-01-15T10:42:08Z\"}}",
    };
    for (const char* text : broken) {
        writeFile(statusPath(), text);
        ProcessResult shown = runAgentBinary({"--status"}, dir_.path());
        EXPECT_EQ(shown.exitStatus, 3) << text;
        // Only the opening is compared, since the text after the colon differs with what is wrong
        // in the file.
        EXPECT_EQ(shown.err.rfind("No usable status in " + statusPath() + ": ", 0), 0u)
            << text << "\n"
            << shown.err;
    }
    // Reading the status is purely local: none of the runs above may have reached the server.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(logPath())) << "--status writes no log line";
}

TEST(PrintStatus, ASmallTableForAPerson) {
    TempDir dir;
    // The time is passed to printStatus rather than read from the clock, so the ages come out
    // exactly: 180 s gives "3 min ago", and a start 12 s and an end 11 s back give "took 1 s".
    std::time_t now = 1768470000;
    Health health;
    health.agentStarted = now - 3600;
    health.lastGood = now - 180;
    health.consecutiveFailed = 2;
    health.cycles = 9;
    health.failedCycles = 2;
    health.last.start = now - 12;
    health.last.end = now - 11;
    // The second reason carries an escape byte, which could drive a terminal. The expected text
    // below has the four visible characters \x1b in its place.
    health.last.stages = {{"executions", StageState::Ok, ""},
                          {"unblocks", StageState::Failed, "HTTP 500\x1b[2J"},
                          {"files", StageState::Skipped, ""}};
    health.last.counts.filesUpdated = 2;
    writeFile(dir.file("status.json"), statusJson(health));
    std::string out, err;
    EXPECT_EQ(printStatus(dir.file("status.json"), now, out, err), 1);
    EXPECT_EQ(err, "");
    std::tm local{};
    std::time_t start = now - 12;
    // The table shows local time, so the expected date is computed in the zone of the machine
    // instead of being written out.
    localtime_r(&start, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::string expectedStart =
        "Last cycle failed (2 in a row); last good cycle 3 min ago.\n\n"
        "Last cycle        " +
        std::string(date) +
        ", 12 s ago, took 1 s: failed\n"
        "  executions      ok\n"
        "  unblocks        failed: HTTP 500\\x1b[2J\n"
        "  files           skipped\n"
        "Commands          0 run, 0 blocked, 0 failed\n"
        "Unblocks          0 done\n"
        "Files             2 updated, 0 failed\n"
        "Failed in a row   2\n"
        "Last good cycle   ";
    // The comparison stops before the date of the last good cycle; the check after it covers how
    // that line ends.
    EXPECT_EQ(out.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(out.find(", 3 min ago\n"), std::string::npos) << out;
}

TEST(DescribeAge, ForAPerson) {
    // The values lie on both sides of the points where the unit changes. Hours are kept up to 47
    // and days start at 48, and 7500 s is 2 * 3600 + 300, thus 2 h 5 min. A time in the future
    // counts as 0 s.
    static const struct {
        long seconds;
        const char* text;
    } cases[] = {
        {0, "0 s ago"},
        {-5, "0 s ago"},
        {59, "59 s ago"},
        {60, "1 min ago"},
        {180, "3 min ago"},
        {3599, "59 min ago"},
        {3600, "1 h 0 min ago"},
        {7500, "2 h 5 min ago"},
        {47 * 3600, "47 h 0 min ago"},
        {48 * 3600, "2 days ago"},
        {30 * 86400, "30 days ago"},
    };
    // Only the difference of the two times matters: for 30 days the first one is 1000000 -
    // 2592000, a negative number.
    for (const auto& c : cases) EXPECT_EQ(describeAge(1000000 - c.seconds, 1000000), c.text);
}

TEST(StatusLine, OneLineForSystemctlStatus) {
    std::time_t start = 1768470031;
    CycleReport report;
    report.start = start;
    report.stages = {{"executions", StageState::Ok, ""},
                     {"unblocks", StageState::Ok, ""},
                     {"files", StageState::Ok, ""}};
    report.counts.filesUpdated = 2;
    // Counters at zero are left out of the line, so only the files are named here.
    EXPECT_EQ(statusLine(report), "last cycle " + clock(start) + ": 3 stages ok, 2 files updated");
    report.stages[1] = {"unblocks", StageState::Failed, "HTTP 500"};
    report.stages[2] = {"files", StageState::Skipped, ""};
    // A fresh set of counters drops the 2 files from before. With every count at 1, the next
    // expectation checks the singular forms.
    report.counts = CycleCounters{};
    report.counts.commandsRun = 1;
    report.counts.unblocksDone = 1;
    report.counts.filesUpdated = 1;
    // Only the failed stage is named with its reason; the skipped one is merely counted.
    EXPECT_EQ(statusLine(report), "last cycle " + clock(start) +
                                      ": 1 stage ok, 1 failed (unblocks: HTTP 500), 1 skipped, 1 "
                                      "command run, 1 unblock done, 1 file updated");
}

namespace {

// A name may hold digits, but not begin with one. The check is used for HELP lines as well as for
// samples.
bool isMetricName(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == ':';
        if (!allowed) return false;
    }
    return true;
}

// {key="value",...}: lower-case keys, values without quote or backslash.
bool isLabelSet(const std::string& labels) {
    // At least two characters are needed for the braces, which also keeps size() - 2 from wrapping
    // around.
    if (labels.size() < 2 || labels.front() != '{' || labels.back() != '}') return false;
    // The added comma ends the last pair like the others, so find below always succeeds. An empty
    // set "{}" leaves just the comma, thus an empty pair, and is refused.
    std::string inner = labels.substr(1, labels.size() - 2) + ",";
    for (size_t at = 0; at < inner.size();) {
        size_t comma = inner.find(',', at);
        std::string pair = inner.substr(at, comma - at);
        size_t equals = pair.find("=\"");
        // Pairs are split at commas without regard to quotes, so a value with a comma is refused:
        // x="1,2" is cut to x="1, which does not end in a quote.
        if (equals == std::string::npos || equals == 0 || pair.back() != '"') return false;
        // The first character that is neither a lower-case letter nor an underscore must be the
        // equals sign, so a digit or a blank in the key fails.
        if (pair.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != equals) return false;
        std::string value = pair.substr(equals + 2, pair.size() - equals - 3);
        if (value.find_first_of("\"\\") != std::string::npos) return false;
        at = comma + 1;
    }
    return true;
}

// name -> value of every sample (labels included in the name); what does not follow the text
// format goes to problems.
std::map<std::string, long long> readMetrics(const std::string& text, std::string& problems) {
    std::map<std::string, long long> samples;
    std::string typed;  // the metric the last TYPE line announced
    // Names are kept from their HELP line on, so a TYPE line can be checked against those seen
    // before it.
    std::set<std::string> helped;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without its line feed is reported and dropped, so its sample is missing from
        // the result too.
        if (end == std::string::npos) {
            problems += "no line feed at the end\n";
            break;
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("# HELP ", 0) == 0) {
            // The marker "# HELP " is 7 characters long, so the name starts at 7. Without a
            // further blank the rest of the line becomes the name, and the check below reports the
            // line.
            size_t blank = line.find(' ', 7);
            std::string name = line.substr(7, blank - 7);
            if (!isMetricName(name) || blank == std::string::npos || blank + 1 == line.size()) {
                problems += "bad HELP: " + line + "\n";
            }
            helped.insert(name);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            size_t blank = line.find(' ', 7);
            typed = line.substr(7, blank - 7);
            std::string type = blank == std::string::npos ? "" : line.substr(blank + 1);
            if (type != "gauge" && type != "counter") problems += "bad TYPE: " + line + "\n";
            if (!helped.count(typed)) problems += "TYPE without HELP: " + line + "\n";
        } else {
            // The last blank separates the value, as a label value may itself contain blanks. A
            // line with a timestamp after the value is therefore reported: "a 1 5" gives the
            // series "a 1", which is no metric name.
            size_t blank = line.rfind(' ');
            std::string series = line.substr(0, blank);
            size_t brace = series.find('{');
            std::string name = series.substr(0, brace);
            long long value = 0;
            // The missing blank is tested first: npos + 1 is 0, so the value would otherwise be
            // read from the start of the line. An empty line is reported by the same test.
            if (blank == std::string::npos || !isMetricName(name) ||
                (brace != std::string::npos && !isLabelSet(series.substr(brace))) ||
                !parsePlainInteger(line.substr(blank + 1), LLONG_MIN, LLONG_MAX, value)) {
                problems += "not in the text format: " + line + "\n";
                continue;
            }
            // Samples have to follow the TYPE line of their own metric; for a{x="1"} the name
            // compared is "a". A sample before any TYPE line fails too, since typed is still
            // empty.
            if (name != typed) problems += "sample outside its metric: " + line + "\n";
            // The labels are part of the key, so the same metric with other labels is no
            // repetition. For a true repetition the first value stays.
            if (!samples.emplace(series, value).second) problems += "repeated: " + line + "\n";
        }
    }
    return samples;
}

}  // namespace

TEST(ReadMetrics, TheCheckerItselfCatchesBrokenText) {
    static const char* broken[] = {
        "a 1\n",                                     // no HELP and TYPE
        "# TYPE a gauge\na 1\n",                     // no HELP
        "# HELP a h\n# TYPE a gauge\nb 1\n",         // sample of another metric
        "# HELP a h\n# TYPE a gaug\na 1\n",          // unknown type
        "# HELP a h\n# TYPE a gauge\na{b=\"c} 1\n",  // broken labels
        "# HELP a h\n# TYPE a gauge\na 1.5x\n",      // no number
        "# HELP a h\n# TYPE a gauge\na 1\na 2\n",    // repeated series
        "# HELP a h\n# TYPE a gauge\na 1",           // no final line feed
    };
    for (const char* text : broken) {
        // A new string for each text, so that a problem found in one cannot hide a miss in the
        // next.
        std::string problems;
        readMetrics(text, problems);
        EXPECT_NE(problems, "") << text;
    }
    std::string problems;
    auto samples = readMetrics("# HELP a h\n# TYPE a counter\na{x=\"1\",y=\"z\"} 7\n", problems);
    EXPECT_EQ(problems, "");
    EXPECT_EQ(samples["a{x=\"1\",y=\"z\"}"], 7);
}

TEST_F(StatusTest, MetricsFileInTheTextFormat) {
    answerWell();
    std::string metrics = dir_.file("textfile/kestro_agent.prom");
    // The test makes this directory itself, so it says nothing about whether the agent would
    // create it.
    std::filesystem::create_directories(dir_.file("textfile"));
    configure({{"metrics_file", metrics}});
    ASSERT_EQ(runAgentBinary({"--once"}, dir_.path()).exitStatus, 0);
    std::string problems;
    auto samples = readMetrics(readFile(metrics), problems);
    EXPECT_EQ(problems, "");
    json cycle = status().at("last_cycle");
    std::map<std::string, long long> expected = {
        {"kestro_agent_build_info{version=\"" KESTRO_VERSION "\"}", 1},
        {"kestro_agent_last_cycle_good", 1},
        {"kestro_agent_stage_outcome{stage=\"executions\",outcome=\"ok\"}", 1},
        {"kestro_agent_stage_outcome{stage=\"executions\",outcome=\"failed\"}", 0},
        {"kestro_agent_stage_outcome{stage=\"files\",outcome=\"skipped\"}", 0},
        {"kestro_agent_last_cycle_commands{result=\"run\"}", 5},
        {"kestro_agent_last_cycle_commands{result=\"blocked\"}", 0},
        {"kestro_agent_last_cycle_commands{result=\"failed\"}", 0},
        {"kestro_agent_last_cycle_unblocks", 1},
        {"kestro_agent_last_cycle_files{result=\"updated\"}", 1},
        {"kestro_agent_last_cycle_files{result=\"failed\"}", 0},
        {"kestro_agent_consecutive_failed_cycles", 0},
        {"kestro_agent_cycles_total", 1},
        {"kestro_agent_failed_cycles_total", 0},
    };
    for (const auto& [name, value] : expected) {
        // This has to come before samples[name], which adds a missing entry with the value 0. A
        // metric absent from the file would then pass wherever 0 is expected.
        ASSERT_EQ(samples.count(name), 1u) << name;
        EXPECT_EQ(samples[name], value) << name;
    }
    long long start = samples["kestro_agent_last_cycle_start_timestamp_seconds"];
    // A missing start time would read as 0 through the same operator and fails here; so does
    // anything that is not a recent time in seconds.
    EXPECT_GT(start, 1700000000);
    EXPECT_EQ(samples["kestro_agent_last_good_cycle_timestamp_seconds"], start);
    EXPECT_GE(samples["kestro_agent_last_cycle_end_timestamp_seconds"], start);
    // node_exporter reads every *.prom file: nothing else may appear there, even for a moment.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("textfile"))) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"kestro_agent.prom"});

    // After a failed cycle, the same file says so; a last good cycle is only given when there
    // was one in this run.
    answerBadly();
    // This is a new process, and the good cycle of the first run is not carried over, so the
    // last-good sample must be gone rather than keep its old value.
    ASSERT_EQ(runAgentBinary({"--once"}, dir_.path()).exitStatus, 1);
    samples = readMetrics(readFile(metrics), problems);
    EXPECT_EQ(problems, "");
    EXPECT_EQ(samples["kestro_agent_last_cycle_good"], 0);
    EXPECT_EQ(samples["kestro_agent_stage_outcome{stage=\"executions\",outcome=\"failed\"}"], 1);
    EXPECT_EQ(samples.count("kestro_agent_last_good_cycle_timestamp_seconds"), 0u);
}

TEST_F(StatusTest, AFileThatCannotBeWrittenIsLoggedOnceAndTheOthersStillAre) {
    answerWell();
    // A plain file stands where the metrics path needs a directory, so creating a file below it
    // fails with "Not a directory" whichever user runs the test.
    writeFile(dir_.file("blocker"), "");
    configure({{"check_interval", "0"}, {"metrics_file", dir_.file("blocker/k.prom")}});
    AgentProcess agent({}, dir_.path());
    // Three scheduled checks give the write more than one chance to fail, so the count of 1 below
    // shows that the message is not repeated with the cycles.
    ASSERT_TRUE(agent.waitForMessage(logPath(), "Running scheduled API check...", 3));
    agent.stop();
    EXPECT_EQ(countMessage(logPath(), "Could not write the metrics file: cannot create a file in " +
                                          dir_.file("blocker") + ": Not a directory"),
              1);
    EXPECT_TRUE(std::filesystem::exists(statusPath())) << "the status file is written anyway";
}

namespace {

// Keeps NOTIFY_SOCKET as the test found it (the suite itself may run under systemd).
class SavedNotifySocket {
  public:
    SavedNotifySocket() {
        const char* value = getenv("NOTIFY_SOCKET");
        if (value) saved_ = value;
        // Kept apart from the value, so that a variable set to an empty string is restored as such
        // and not removed.
        had_ = value != nullptr;
    }
    ~SavedNotifySocket() {
        if (had_) {
            setenv("NOTIFY_SOCKET", saved_.c_str(), 1);
        } else {
            unsetenv("NOTIFY_SOCKET");
        }
    }

  private:
    std::string saved_;
    bool had_ = false;
};

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
  public:
    // The name must not be empty and must fit in sun_path. A failed bind is kept in bound_, which
    // tests check before they wait for a message.
    explicit NotifySocket(const std::string& name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // On Linux a leading zero byte marks an abstract name, which has no file; '@' is the usual
        // way to write it.
        if (name[0] == '@') address.sun_path[0] = '\0';
        // The length covers exactly the name. In an abstract name trailing zero bytes would count
        // as part of it, and a sender using the exact length would not find the socket.
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotifySocket() { close(fd_); }
    bool bound() const { return bound_; }
    // The next datagram, or "" after timeoutMs.
    std::string receive(int timeoutMs = 10000) {
        // A timeout and a failed poll both give "", so a missing message shows up as a failed
        // comparison instead of a hanging test.
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) return "";
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

TEST_F(StatusTest, TellsSystemdItIsReadyAndHowEachCycleWent) {
    answerWell();
    // This replaces the first command of answerWell with another systemctl call that succeeds, so
    // the total of five commands stays the same.
    server_.respond("/api/agent/execution-check", 200,
                    R"({"executions":[{"command":"systemctl show-env"}]})");
    // Bound before the agent starts, so its first message waits in the socket until the test reads
    // it.
    NotifySocket systemd(dir_.file("notify.sock"));
    ASSERT_TRUE(systemd.bound());
    std::unique_ptr<AgentProcess> agent;
    {
        // The child takes its environment when it is started, so the variable is needed only
        // within this block. The pointer is declared outside to let the agent live on after the
        // old value is restored.
        SavedNotifySocket saved;
        setenv("NOTIFY_SOCKET", dir_.file("notify.sock").c_str(), 1);
        agent = std::make_unique<AgentProcess>(std::vector<std::string>{}, dir_.path());
    }

    // Messages are read in the order sent, so this also checks that readiness is announced before
    // the first cycle's result.
    EXPECT_EQ(systemd.receive(), "READY=1");
    std::string status = systemd.receive();
    std::time_t now = std::time(nullptr);
    ASSERT_TRUE(fitsShape(status,
                          "STATUS=last cycle ##:##:##: 3 stages ok, 5 commands run, 1 "
                          "unblock done, 1 file updated"))
        << status;
    // The cycle started a little before its message was read, so the last five seconds are
    // accepted as well. Formatting each second with clock() also works across midnight.
    std::set<std::string> recent;
    for (std::time_t t = now - 5; t <= now; ++t) recent.insert(clock(t));
    // "STATUS=" has 7 characters and "last cycle " has 11, so the time begins at 18 and takes 8.
    std::string time = status.substr(18, 8);
    EXPECT_EQ(recent.count(time), 1u) << time << ": the cycle's start, local time";
    // The commands the agent runs cannot speak to systemd for it.
    EXPECT_EQ(systemctlEnvironment().find("NOTIFY_SOCKET"), std::string::npos);
    // Shows that the fake really recorded an environment; with an empty record the check above
    // would pass for nothing.
    EXPECT_NE(systemctlEnvironment().find("PATH="), std::string::npos);
    agent->stop();
}

TEST(SendNotification, PathAndAbstractSocketsAndClearErrors) {
    TempDir dir;
    // Abstract names are not tied to the test's directory, so the process id keeps test runs at
    // the same time from meeting on one name.
    for (const std::string& name :
         {dir.file("n.sock"), std::string("@kestro-test-") + std::to_string(getpid())}) {
        NotifySocket systemd(name);
        ASSERT_TRUE(systemd.bound()) << name;
        std::string error;
        EXPECT_TRUE(sendNotification(name, "STATUS=x", error)) << name << ": " << error;
        EXPECT_EQ(systemd.receive(2000), "STATUS=x") << name;
    }
    // The first three are refused for the name itself; the 200 characters exceed the 108 bytes of
    // sun_path on Linux. The last has a valid name, and fails only at sending.
    static const struct {
        std::string socket;
        const char* error;
    } failures[] = {
        {"relative.sock", "NOTIFY_SOCKET is neither an absolute path nor an abstract name"},
        {"", "NOTIFY_SOCKET is neither an absolute path nor an abstract name"},
        {"/" + std::string(200, 'x'), "NOTIFY_SOCKET is too long"},
        {dir.file("missing.sock"), "sending to DIR/missing.sock: No such file or directory"},
    };
    for (const auto& f : failures) {
        std::string error;
        EXPECT_FALSE(sendNotification(f.socket, "READY=1", error)) << f.socket;
        std::string shown = error;
        // The temporary directory differs from run to run, so it is replaced by DIR before the
        // comparison with the fixed text.
        size_t at = shown.find(dir.path());
        if (at != std::string::npos) shown.replace(at, dir.path().size(), "DIR");
        EXPECT_EQ(shown, f.error) << f.socket;
    }
}

TEST(TakeNotifySocket, RemovesItFromTheEnvironment) {
    SavedNotifySocket saved;
    setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    EXPECT_EQ(takeNotifySocket(), "/run/systemd/notify");
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
    // The first call has removed the variable, so a second one finds nothing and returns an empty
    // string.
    EXPECT_EQ(takeNotifySocket(), "");
}

TEST(WriteFileAtomically, ReplacesWholeOrNotAtAll) {
    TempDir dir;
    std::string error;
    // The directory new/ does not exist yet; the flag true lets the call create it. The second
    // write with the same flag shows that an existing directory is accepted.
    ASSERT_TRUE(writeFileAtomically(dir.file("new/s.json"), "one\n", true, error)) << error;
    EXPECT_EQ(readFile(dir.file("new/s.json")), "one\n");
    ASSERT_TRUE(writeFileAtomically(dir.file("new/s.json"), "two\n", true, error)) << error;
    EXPECT_EQ(readFile(dir.file("new/s.json")), "two\n");
    // A link at the path is replaced, not followed.
    writeFile(dir.file("victim"), "keep\n");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("new/link.json").c_str()), 0);
    ASSERT_TRUE(writeFileAtomically(dir.file("new/link.json"), "status\n", false, error));
    EXPECT_EQ(readFile(dir.file("victim")), "keep\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("new/link.json")));

    // Only the last directory is created: a/ is missing as well, so making a/b fails and nothing
    // is written.
    EXPECT_FALSE(writeFileAtomically(dir.file("a/b/s.json"), "x", true, error));
    EXPECT_EQ(error, "cannot create " + dir.file("a/b") + ": No such file or directory");
    std::filesystem::create_directory(dir.file("new/s.json.d"));
    // A directory at the target cannot be replaced by a file. The listing below then shows that
    // this failure leaves no temporary file either.
    EXPECT_FALSE(writeFileAtomically(dir.file("new/s.json.d"), "x", false, error));
    EXPECT_EQ(error, "cannot write " + dir.file("new/s.json.d") + ": Is a directory");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("new"))) {
        names.push_back(entry.path().filename());
    }
    // The order of a directory listing is unspecified, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.json", "s.json", "s.json.d"}))
        << "no temporary file is left behind";
}

// --status tells a service that has ended from one that runs: its pid gone, or another
// program's now (another start time, another boot). A --once run's status is that run's result.
TEST(PrintStatus, TheServiceThatWroteItHasEnded) {
    TempDir dir;
    std::time_t now = 1768470000;
    Health health;
    health.agentStarted = now - 60;
    health.last.start = now - 12;
    health.last.end = now - 11;
    health.last.stages = {{"executions", StageState::Ok, ""}};
    json written = json::parse(statusJson(health));
    ASSERT_EQ(written.at("mode"), "service");
    ASSERT_EQ(written.at("pid"), getpid());
    ASSERT_EQ(written.at("pid_start"), processStartTicks(getpid()));

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    static const struct {
        const char* label;
        std::string mode;
        long pid;
        long long start;
        std::string boot;
        int status;
    } cases[] = {
        {"this very process", "service", getpid(), processStartTicks(getpid()), currentBootId(), 0},
        {"its pid is gone", "service", gone, 1234, currentBootId(), 3},
        {"another program has its pid", "service", getpid(), processStartTicks(getpid()) + 1,
         currentBootId(), 3},
        {"pid 1, another start", "service", 1, 1, currentBootId(), 3},
        {"written before this boot", "service", getpid(), processStartTicks(getpid()),
         "00000000-0000-0000-0000-000000000000", 3},
        {"a --once run that has ended", "once", gone, 1234, currentBootId(), 0},
    };
    for (const auto& c : cases) {
        json document = written;
        document["mode"] = c.mode;
        document["pid"] = c.pid;
        document["pid_start"] = c.start;
        document["boot_id"] = c.boot;
        writeFile(dir.file("status.json"), document.dump());
        std::string out, err;
        EXPECT_EQ(printStatus(dir.file("status.json"), now, out, err), c.status) << c.label;
        std::string first = out.substr(0, out.find('\n'));
        if (c.status == 3) {
            EXPECT_EQ(first, "Not running: the agent that wrote " + dir.file("status.json") +
                                 " (pid " + std::to_string(c.pid) + ") has ended")
                << c.label;
        } else {
            EXPECT_EQ(first, "Last cycle good, 11 s ago.") << c.label;
        }
        EXPECT_NE(out.find(c.mode == "once" ? "(--once)" : "(service)"), std::string::npos)
            << c.label << "\n"
            << out;
    }
}
