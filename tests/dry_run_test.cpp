// The dry run: its diff, its verdicts, and a run against a server with work queued that must
// leave the host, the server's record and the files as they were.
#include "dry_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "command_runner.h"
#include "log.h"
#include "managed_files.h"
#include "remote_actions.h"
#include "support/harness.h"

using nlohmann::json;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace fs = std::filesystem;

namespace {

// GNU diff's unified output for the two texts, without its two header lines.
std::string gnuDiff(const std::string& a, const std::string& b, const char* options = "-u") {
    // Both texts go to files in a directory of this call's own, because diff compares files; the
    // bytes are written as given, so a missing final line feed is compared too.
    TempDir dir;
    writeFile(dir.file("a"), a);
    writeFile(dir.file("b"), b);
    // A complaint from diff itself is merged into the output, so it shows up as a mismatch in the
    // caller's comparison instead of being lost.
    std::string command =
        std::string("diff ") + options + " " + dir.file("a") + " " + dir.file("b") + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    // The exit status is of no use as an error sign here: diff exits with 1 whenever the texts
    // differ.
    pclose(pipe);
    // Finds the end of the second line. With no output at all the inner find gives npos, npos + 1
    // wraps to 0, the outer find gives npos again, and the result is empty.
    size_t body = out.find('\n', out.find('\n') + 1);
    return body == std::string::npos ? "" : out.substr(body + 1);
}

// The same cut for our own output, so that both sides are compared from the first "@@" on. The
// headers cannot match: GNU diff's holds the temporary paths and file times.
std::string withoutHeader(const std::string& diff) {
    size_t body = diff.find('\n', diff.find('\n') + 1);
    return body == std::string::npos ? "" : diff.substr(body + 1);
}

// Applies a unified diff body to text; throws when a line does not match.
std::string applyDiff(const std::string& text, const std::string& diff) {
    // Each piece keeps its line feed, and only the last may lack one: "a\nb" becomes "a\n" and
    // "b". An empty text gives no lines.
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    std::vector<std::string> out;
    size_t next = 0;  // next line of text not yet copied
    std::istringstream in(withoutHeader(diff));
    std::string line;
    // Points at the line just put into out, or is null after a removed line. It is meant for a "No
    // newline" marker directly following; a later push_back may move the strings and leave it
    // stale.
    std::string* lastLine = nullptr;
    while (std::getline(in, line)) {
        if (line.rfind("@@ -", 0) == 0) {
            // For "@@ -12,7 +12,8 @@" the number starts at offset 4, and stoul stops at the comma,
            // giving 12.
            size_t start = std::stoul(line.substr(4));
            // The count is left out when it is 1. In "@@ -1 +1,2 @@" the first comma comes after
            // the space that ends the old range, so it belongs to the new range and the old count
            // is 1.
            size_t count = line.find(',') < line.find(' ', 4)
                               ? std::stoul(line.substr(line.find(',') + 1))
                               : 1;
            // Number of old lines that stand before the hunk. Starts count from 1, so "-12,7" has
            // 11 lines before it; with a count of 0 the start names the line before the hunk, so
            // "-0,0" has none.
            size_t first = count == 0 ? start : start - 1;
            while (next < first) out.push_back(lines.at(next++));
            continue;
        }
        if (line == "\\ No newline at end of file") {
            // An added line was stored with a line feed it does not have, which is taken off here.
            // A context line was copied from the old text, already without one, hence the check of
            // the last character.
            if (lastLine && !lastLine->empty() && lastLine->back() == '\n') lastLine->pop_back();
            continue;
        }
        // getline dropped the line feed; it is put back so the line compares equal to the pieces
        // in lines.
        std::string content = line.substr(1) + "\n";
        if (line[0] == ' ' || line[0] == '-') {
            std::string have = lines.at(next);
            std::string want = content;
            // Only the old text's last line can lack its line feed, and the marker saying so comes
            // after this line in the diff, so the comparison has to allow for it now.
            if (have.back() != '\n') want.pop_back();
            if (have != want) throw std::runtime_error("mismatch at " + line);
            ++next;
            if (line[0] == ' ') out.push_back(have);
            // A removed line leaves nothing in out, so a marker after it must not touch the line
            // copied before it.
            lastLine = line[0] == ' ' ? &out.back() : nullptr;
        } else if (line[0] == '+') {
            out.push_back(content);
            lastLine = &out.back();
        }
    }
    while (next < lines.size()) out.push_back(lines[next++]);
    std::string result;
    for (const auto& piece : out) result += piece;
    return result;
}

// Expects the body without its header: the "---" and "+++" lines would count as two changes. A
// changed line counts twice, once removed and once added.
size_t changedLines(const std::string& diffBody) {
    size_t count = 0;
    std::istringstream in(diffBody);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && (line[0] == '+' || line[0] == '-')) ++count;
    }
    return count;
}

TEST(UnifiedDiff, MatchesGnuDiffOnTheCasesThatMatter) {
    static const struct {
        const char* name;
        const char* a;
        const char* b;
    } cases[] = {
        {"one line changed", "a\nb\nc\n", "a\nB\nc\n"},
        {"added at the end", "a\nb\n", "a\nb\nc\n"},
        {"removed at the start", "a\nb\nc\n", "b\nc\n"},
        {"from nothing", "", "x\ny\n"},
        {"to nothing", "x\ny\n", ""},
        {"final line feed removed", "a\nb\n", "a\nb"},
        {"final line feed added", "a\nb", "a\nb\n"},
        {"neither ends in a line feed", "a\nb", "a\nc"},
        {"two hunks far apart", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n",
         "1\nX\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\nY\n15\n"},
        {"changes seven lines apart share no hunk", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
         "X\n2\n3\n4\n5\n6\n7\n8\nY\n10\n"},
        {"changes six lines apart share a hunk", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
         "X\n2\n3\n4\n5\n6\n7\nY\n9\n"},
    };
    // The last two cases sit on either side of the limit for joining hunks. Three lines of context
    // after one change and three before the next cover six unchanged lines, so the hunks join;
    // with seven, one line is left over and they stay apart.
    for (const auto& c : cases) {
        std::string ours = unifiedDiff(c.a, c.b, "old", "new");
        // The two header lines are 8 characters each, 16 together. They are checked here because
        // the comparison with GNU diff leaves them out.
        EXPECT_EQ(ours.substr(0, 16), "--- old\n+++ new\n") << c.name;
        EXPECT_EQ(withoutHeader(ours), gnuDiff(c.a, c.b)) << c.name;
    }
    // Equal texts give an empty string, without even a header.
    EXPECT_EQ(unifiedDiff("same\n", "same\n", "a", "b"), "");
    // The explicit length of 3 keeps the NUL and the "b"; without it the string would end after
    // "a".
    EXPECT_EQ(unifiedDiff(std::string("a\0b", 3), "ab", "x", "y"),
              "--- x\n+++ y\nBinary content differs\n");
}

TEST(UnifiedDiff, RandomEditsApplyAndAreAsShortAsGnuDiffMinimal) {
    // The seed is fixed, so every run tries the same 200 pairs and a failure can be repeated.
    std::mt19937 random(20260115);
    for (int round = 0; round < 200; ++round) {
        // With only four different lines, the texts share many lines by chance, which gives the
        // diff many competing ways to match them. About one text in three loses its final line
        // feed.
        auto text = [&](int lines) {
            std::string out;
            for (int i = 0; i < lines; ++i) out += std::string(1, "abcd"[random() % 4]) + "\n";
            if (random() % 3 == 0 && !out.empty()) out.pop_back();
            return out;
        };
        std::string a = text(static_cast<int>(random() % 30));
        std::string b = text(static_cast<int>(random() % 30));
        std::string ours = unifiedDiff(a, b, "a", "b");
        if (a == b) {
            EXPECT_EQ(ours, "");
            continue;
        }
        // Applying the diff proves it correct, whichever lines it chose to match.
        EXPECT_EQ(applyDiff(a, ours), b) << "a:\n" << a << "\nb:\n" << b << "\ndiff:\n" << ours;
        // Only the number of changed lines is compared, not the text: several shortest diffs can
        // exist for one pair, and GNU diff may pick another. --minimal makes it look for the
        // shortest.
        EXPECT_EQ(changedLines(withoutHeader(ours)), changedLines(gnuDiff(a, b, "--minimal -u")))
            << "a:\n"
            << a << "\nb:\n"
            << b << "\ndiff:\n"
            << ours;
    }
}

// The two texts have no line in common, so the whole of both is in the diff: 200000 lines removed
// and 200000 added, the 400000 expected below.
TEST(UnifiedDiff, HugeRewritesStayBoundedAndCorrect) {
    std::string a, b;
    for (int i = 0; i < 200000; ++i) {
        a += "old line " + std::to_string(i) + "\n";
        b += "new line " + std::to_string(i) + "\n";
    }
    // The clock covers unifiedDiff alone; building the texts and applying the diff are outside the
    // limit of five seconds.
    auto start = std::chrono::steady_clock::now();
    std::string diff = unifiedDiff(a, b, "a", "b");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(changedLines(withoutHeader(diff)), 400000u);
    EXPECT_EQ(applyDiff(a, diff), b);
}

// The log goes to the test's directory; restored afterwards.
class DryRunParts : public testing::Test {
  protected:
    void SetUp() override {
        saved_ = logFilePath;
        logFilePath = dir.file("agent.log");
    }
    // Runs before the members are destroyed, so the global path no longer points into dir when dir
    // goes.
    void TearDown() override { logFilePath = saved_; }
    TempDir dir;

  private:
    std::string saved_;
};

TEST_F(DryRunParts, EachFileGetsItsVerdict) {
    // The state on disk decides the verdicts: one file that differs, one that is equal, and a
    // directory in a file's place. create.conf and the parent no/such are left missing on purpose.
    writeFile(dir.file("update.conf"), "old\n");
    writeFile(dir.file("same.conf"), "same\n");
    fs::create_directory(dir.file("a-directory"));
    json updates = {{"configs", json::array({
                                    {{"target_path", dir.file("update.conf")},
                                     {"content", "new\n"},
                                     {"hash", sha1Hex("new\n")},
                                     {"post_update_command", "systemctl reload app"}},
                                    {{"target_path", dir.file("create.conf")},
                                     {"content", "made\n"},
                                     {"hash", sha1Hex("made\n")},
                                     {"post_update_command", "systemctl reload app"}},
                                    {{"target_path", dir.file("same.conf")},
                                     {"content", "same\n"},
                                     {"hash", sha1Hex("same\n")},
                                     {"post_update_command", "csf -r"}},
                                    {{"target_path", dir.file("a-directory")},
                                     {"content", "x\n"},
                                     {"hash", sha1Hex("x\n")},
                                     {"post_update_command", "rm -rf / ; csf -r"}},
                                    {{"target_path", dir.file("no/such/dir.conf")},
                                     {"content", "x\n"},
                                     {"hash", sha1Hex("x\n")}},
                                    {{"target_path", dir.file("x")}, {"content", "no hash"}},
                                })}};
    // Starts as false and must stay so: a refused file or a skipped entry is a verdict of the dry
    // run, not a failure of it.
    bool failed = false;
    std::string report = describeConfigUpdates(updates, true, failed);
    EXPECT_FALSE(failed);
    // Each text is looked for on its own, so the order in the report is not checked. The command
    // of the refused a-directory is expected too, with the guard's verdict on it.
    for (const std::string& line : {
             dir.file("update.conf") + ": would update\n",
             dir.file("create.conf") + ": would create\n",
             dir.file("same.conf") + ": unchanged\n",
             dir.file("a-directory") + ": would refuse (Is a directory)\n",
             dir.file("no/such/dir.conf") + ": would refuse (No such file or directory)\n",
             std::string("would skip an update without its required fields\n"),
             "--- " + dir.file("update.conf") + "\n+++ " + dir.file("update.conf") +
                 " (from the server)\n@@ -1 +1 @@\n-old\n+new\n",
             "--- /dev/null\n+++ " + dir.file("create.conf") +
                 " (from the server)\n@@ -0,0 +1 @@\n+made\n",
             std::string("would run post-update command: systemctl reload app (allowed by the "
                         "guard)\n"),
             std::string("would run post-update command: rm -rf / ; csf -r (refused by the "
                         "guard: Blocked unsafe command)\n"),
         }) {
        EXPECT_NE(report.find(line), std::string::npos) << "missing:\n"
                                                        << line << "\nin:\n"
                                                        << report;
    }
    // Only same.conf has the plain command "csf -r". The longer command that ends in the same
    // words is followed by "(refused", so it cannot be what this search finds.
    EXPECT_EQ(report.find("csf -r (allowed"), std::string::npos)
        << "an unchanged file's command does not run:\n"
        << report;
    EXPECT_EQ(readFile(dir.file("update.conf")), "old\n");
    EXPECT_FALSE(fs::exists(dir.file("create.conf")));
    // The content reaches standard output only, never the log.
    EXPECT_EQ(readFile(logFilePath).find("new\n"), std::string::npos);

    // A member that is no string ends the real stage: nothing after it, no command.
    json broken = {
        {"configs", json::array({{{"target_path", dir.file("update.conf")},
                                  {"content", "new\n"},
                                  {"hash", sha1Hex("new\n")},
                                  {"post_update_command", "csf -r"}},
                                 {{"target_path", 5}, {"content", "x"}, {"hash", "h"}}})}};
    // The first entry is valid and its command would pass, so the missing command line below shows
    // that the bad second entry holds back the commands of entries before it as well.
    report = describeConfigUpdates(broken, false, failed);
    EXPECT_TRUE(failed);
    EXPECT_NE(report.find("the stage would end here"), std::string::npos) << report;
    EXPECT_EQ(report.find("would run post-update command"), std::string::npos) << report;
}

// The commands the dry run lists for an unblock are those the real unblock hands the runner.
TEST_F(DryRunParts, UnblockCommandsAreThoseTheRealUnblockRuns) {
    testing_support::FakeTools tools(testing_support::Firewall::Both);
    tools.setListOutput("drop", "192.0.2.10\n");
    tools.setListOutput("captcha", "192.0.2.10\n");
    // Copied into a string, since the pointer from getenv may not outlive a change of the
    // variable.
    std::string savedPath = getenv("PATH");
    tools.installOnPath();
    // The real unblock runs first and the fake tools record its calls; they are the standard the
    // report is measured against. Request 17 and its address are the same in both.
    processUnblockRequest("localhost", "tok", 17, "192.0.2.10", false);
    setenv("PATH", savedPath.c_str(), 1);

    bool failed = false;
    std::string report = describePendingUnblocks(
        R"({"pending_unblocks": [{"id": 17, "ip": "192.0.2.10", "action": "unblock"},
                                 {"id": 18, "ip": "1.2.3.4; rm -rf /", "action": "unblock"},
                                 {"id": 19, "ip": "192.0.2.11", "action": "block"}]})",
        false, failed);
    EXPECT_FALSE(failed);
    // The fake tools see the words after the shell removed the quotes.
    std::string unquoted = report;
    // The report shows commands as the shell would get them, quotes included, while the recorded
    // calls have none.
    unquoted.erase(std::remove(unquoted.begin(), unquoted.end(), '"'), unquoted.end());
    // The exact count keeps the loop below from passing on an empty or shortened list of calls.
    ASSERT_EQ(tools.calls().size(), 8u) << testing::PrintToString(tools.calls());
    for (const std::string& call : tools.calls()) {
        if (call.find(" list ") != std::string::npos) continue;  // the probes: not run, named
        EXPECT_NE(unquoted.find(call + " (allowed by the guard)"), std::string::npos)
            << call << "\n"
            << report;
    }
    EXPECT_NE(report.find("Unblock request 18 for 1.2.3.4; rm -rf /:\n  would refuse it (invalid "
                          "IP address) and run nothing\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("request 19"), std::string::npos) << "only unblock requests";

    // A body that is not JSON is a failure, unlike the refused request above, which left the flag
    // false.
    report = describePendingUnblocks("{not json", false, failed);
    EXPECT_TRUE(failed);
}

// A server string can hold terminal escapes: a command that passes the guard and moves the
// cursor up and erases the line would wipe "would update" from the operator's preview and
// print a verdict of its own. Nothing from the server or the file system reaches the terminal
// raw; a diff shows control characters other than tab and line feed escaped.
TEST_F(DryRunParts, TerminalEscapesFromTheServerAreShownEscaped) {
    const std::string forged = "csf -r \x1b[1A\x1b[2KManaged files: all up to date";
    ASSERT_TRUE(isCommandAllowed(forged)) << "the attack needs a command the guard lets through";
    writeFile(dir.file("keys"), "ssh-ed25519 AAAA old\n");
    // The file does not exist, so its name is seen in a "would create" verdict; file names must be
    // escaped just as commands and contents are.
    const std::string escapedName = dir.file("a\x1b[2Kb.conf");
    json updates = {
        {"configs",
         json::array({
             {{"target_path", dir.file("keys")},
              {"content", "ssh-ed25519 AAAA new\x1b[2K\r\t\n"},
              {"hash", sha1Hex("ssh-ed25519 AAAA new\x1b[2K\r\t\n")},
              {"post_update_command", forged}},
             {{"target_path", escapedName}, {"content", "x\n"}, {"hash", sha1Hex("x\n")}},
         })}};
    bool failed = false;
    std::string report = describeConfigUpdates(updates, true, failed);
    for (char c : report) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
        // negative there and be taken for control characters.
        EXPECT_TRUE(c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20)
            << "a raw control byte " << static_cast<int>(c) << " in:\n"
            << report;
    }
    EXPECT_NE(report.find(dir.file("keys") + ": would update\n"), std::string::npos) << report;
    EXPECT_NE(report.find("would run post-update command: csf -r \\x1b[1A\\x1b[2KManaged "
                          "files: all up to date (allowed by the guard)\n"),
              std::string::npos)
        << report;
    // The carriage return is shown as the four characters \x0d, while the tab after it stays as it
    // is.
    EXPECT_NE(report.find("+ssh-ed25519 AAAA new\\x1b[2K\\x0d\t\n"), std::string::npos) << report;
    EXPECT_NE(report.find(dir.file("a\\x1b[2Kb.conf") + ": would create\n"), std::string::npos)
        << report;

    report = describePendingUnblocks(
        "{\"pending_unblocks\": [{\"id\": 3, \"ip\": \"1.2.3.4\\u001b[2K\", \"action\": "
        "\"unblock\"}]}",
        false, failed);
    EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
    EXPECT_NE(report.find("1.2.3.4\\x1b[2K"), std::string::npos) << report;
}

// --- against the local management server --------------------------------------------------

struct Snapshot {
    std::map<std::string, std::string> files;  // path -> content, mode, owner, inode, mtime
};

// Describes everything below root, but not root itself. Because inode and modification time are
// included, even a rewrite with the same bytes shows as a difference. lstat describes a symbolic
// link itself instead of its target.
Snapshot snapshot(const std::string& root) {
    Snapshot shot;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        lstat(item.path().c_str(), &st);
        std::string content = item.is_regular_file() ? readFile(item.path()) : "";
        shot.files[item.path()] = content + "|" + std::to_string(st.st_mode) + "|" +
                                  std::to_string(st.st_uid) + "|" + std::to_string(st.st_ino) +
                                  "|" + std::to_string(st.st_mtim.tv_nsec) +
                                  std::to_string(st.st_mtim.tv_sec);
    }
    return shot;
}

// Queues one piece of work of each kind on a real server process, takes snapshots, runs the agent
// binary once in dry-run mode, and then compares the snapshots, the fake tools' calls and the
// server's console output with what pure reading would leave.
TEST(DryRun, AgainstQueuedWorkItChangesNothingAndConfirmsNothing) {
    TempDir dir;
    const std::string token = "dry-run-token";
    const std::string scenario = dir.file("scenario");
    const std::string host = dir.file("host");
    fs::create_directories(host);
    // host is an absolute path, so appending it to "/files" repeats the whole path below the
    // scenario: the server's copy of a file lies under its full target path.
    fs::create_directories(scenario + "/files" + host);
    writeFile(host + "/site.conf", "listen 80;\nroot /srv;\n");
    writeFile(scenario + "/files" + host + "/site.conf", "listen 8080;\nroot /srv;\n");
    // motd exists only on the server's side, which makes it the "would create" case; site.conf
    // exists on both with a different first line.
    writeFile(scenario + "/files" + host + "/motd", "secret-free welcome\n");
    writeFile(scenario + "/executions.json",
              R"({"executions": [{"command": "systemctl restart lfd"}]})");
    writeFile(scenario + "/pending-unblocks.json",
              R"({"pending_unblocks": [{"id": 17, "ip": "192.0.2.10", "action": "unblock"}]})");
    writeFile(scenario + "/post-update.json", "{\"" + host +
                                                  "/site.conf\": \"systemctl reload web\", \"" +
                                                  host + "/motd\": \"touch /tmp/x; csf -r\"}");
    std::string log = testing_support::writeAgentConfig(dir, token);
    testing_support::FakeTools tools(testing_support::Firewall::Both);
    std::string savedPath = getenv("PATH");
    tools.installOnPath();
    // OpenSSL reads its CA certificates from the file named here. Both child processes inherit the
    // variable.
    setenv("SSL_CERT_FILE", (scenario + "/server.pem").c_str(), 1);

    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    pid_t parent = getpid();
    pid_t server = fork();
    if (server == 0) {
        // The kernel kills the server when the test process dies, so a crash of the test leaves no
        // server running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl call took effect, its signal will never come; a
        // changed parent process tells this, and the child ends itself.
        if (getppid() != parent) _exit(127);
        int fd = open(dir.file("server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Both output streams go to one file, which the test reads to learn when the server is
        // ready and later which requests it got.
        dup2(fd, 1);
        dup2(fd, 2);
        execl(MGMT_SERVER_BIN, MGMT_SERVER_BIN, "--token", token.c_str(), scenario.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl failed. _exit leaves out the exit handlers and buffered output
        // that the child copied from the test process.
        _exit(127);
    }
    ASSERT_TRUE(testing_support::waitUntil([&] {
        return readFile(dir.file("server.out")).find("listening on") != std::string::npos;
    })) << readFile(dir.file("server.out"));

    // The test process's own /var/lib (see test_main.cpp): earlier tests may have made a store.
    const std::string store = "/var/lib/kestro-agent";
    // The directory iterator in snapshot throws when its root is missing, so the store must exist
    // even if no earlier test made it.
    fs::create_directories(store);
    // Taken only after the server is listening, so that files it writes while starting are not
    // counted as changes made by the dry run.
    Snapshot storeBefore = snapshot(store);
    Snapshot hostBefore = snapshot(host);
    Snapshot scenarioBefore = snapshot(scenario);
    auto run = testing_support::runAgentBinary(
        {"--once", "--dry-run", "--diff", "-c", dir.file("kestro-agent.conf")}, "/");
    // Stopped before the checks, so that the server is gone whatever they find, and because the
    // last run below needs it gone. waitpid collects the ended process.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    // The environment belongs to the whole test process; later tests need the real PATH and the
    // test CA again.
    setenv("PATH", savedPath.c_str(), 1);
    setenv("SSL_CERT_FILE", testing_support::certPath("ca.pem").c_str(), 1);

    EXPECT_EQ(run.exitStatus, 0) << run.err << readFile(log);
    // The last text stops at "(refused", so the guard's reason for this command is not fixed here.
    for (const std::string& line : {
             std::string("Scheduled commands: not fetched (the server may count a fetch as "
                         "their delivery)\n"),
             std::string("  would run: csf -tr 192.0.2.10 (allowed by the guard)\n"),
             host + "/site.conf: would update\n",
             host + "/motd: would create\n",
             std::string("@@ -1,2 +1,2 @@\n-listen 80;\n+listen 8080;\n root /srv;\n"),
             std::string("would run post-update command: systemctl reload web (allowed by the "
                         "guard)\n"),
             std::string("would run post-update command: touch /tmp/x; csf -r (refused"),
         }) {
        EXPECT_NE(run.out.find(line), std::string::npos) << "missing:\n"
                                                         << line << "\nin:\n"
                                                         << run.out;
    }
    // The host and the server's record are as they were: nothing run, written or confirmed,
    // the scheduled commands still queued.
    EXPECT_TRUE(tools.calls().empty()) << testing::PrintToString(tools.calls());
    EXPECT_EQ(snapshot(host).files, hostBefore.files);
    EXPECT_EQ(snapshot(store).files, storeBefore.files) << "a dry run keeps no backup";
    Snapshot scenarioAfter = snapshot(scenario);
    EXPECT_EQ(scenarioAfter.files, scenarioBefore.files);
    EXPECT_EQ(readFile(scenario + "/received.log"), "") << "a confirmation reached the server";
    // Only reads reached the server.
    std::vector<std::string> requests;
    std::istringstream console(readFile(dir.file("server.out")));
    for (std::string line; std::getline(console, line);) {
        // The space before the method is part of the search but not of the result: from the match
        // on, "GET /api/agent/list-files 200" is kept.
        for (const char* method : {" GET /", " POST /"}) {
            size_t at = line.find(method);
            if (at != std::string::npos) requests.push_back(line.substr(at + 1));
        }
    }
    // The whole list is compared, in order: one more request, such as a fetch of the scheduled
    // commands or a confirmation, would fail the test. get-updates is a POST but only asks for
    // content.
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /api/blocklist/pending-unblocks 200",
                                                  "GET /api/agent/list-files 200",
                                                  "POST /api/agent/get-updates 200"}));
    // Diffs go to standard output only.
    EXPECT_EQ(readFile(log).find("8080"), std::string::npos);

    // With the server gone, the requests fail, and the exit status says so.
    auto failing = testing_support::runAgentBinary(
        {"-c", dir.file("kestro-agent.conf"), "--dry-run", "--once"}, "/");
    // Status 1 stands for a run whose requests failed, as against 2 for a command line that is
    // refused. The options come in another order than above, which must make no difference.
    EXPECT_EQ(failing.exitStatus, 1) << failing.out;
    EXPECT_NE(failing.out.find("Pending unblocks: the request failed"), std::string::npos)
        << failing.out;
}

TEST(DryRun, CommandLinesItDoesNotTake) {
    TempDir dir;
    // A usable configuration is in place, so the refusals below come from the arguments and not
    // from a missing file.
    testing_support::writeAgentConfig(dir, "tok");
    // The cases are --dry-run without --once, --diff without --dry-run, a stray word, and modes
    // that exclude each other.
    static const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"--dry-run"}},
        {{"--diff", "--once"}},
        {{"--once", "--dry-run", "extra"}},
        {{"--once", "--dry-run", "--backups", "/etc/x"}},
        {{"--restore", "/etc/x", "--backups", "/etc/y"}},
        {{"block", "1.2.3.4", "x", "--dry-run"}},
    };
    for (const auto& c : cases) {
        auto result = testing_support::runAgentBinary(c.args, dir.path());
        EXPECT_EQ(result.exitStatus, 2) << testing::PrintToString(c.args);
        EXPECT_NE(result.err.find("Usage:"), std::string::npos);
        // No log file shows that the agent gave up on its arguments before it began any work.
        EXPECT_FALSE(fs::exists(dir.file("agent.log"))) << testing::PrintToString(c.args);
    }
}

}  // namespace
