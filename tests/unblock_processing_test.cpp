// Carrying out one unblock request against the fake csf and imunify360-agent, and the
// confirmation it sends; plus the IP check and the shell quoting it relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log.h"
#include "remote_actions.h"
#include "support/harness.h"
#include "support/remote_fakes.h"

using testing_support::countMessage;
using testing_support::Firewall;
using testing_support::readFile;
using testing_support::RemoteActionsFixture;
using testing_support::ScopedLogFile;
using testing_support::TempDir;
using testing_support::TestServer;
using Lines = std::vector<std::string>;

namespace {

// The confirmation endpoint and the address most tests share. The expected log lines and commands
// below spell the address out again, so changing kIp means changing those literals too.
const char kConfirmPath[] = "/api/blocklist/unblock-confirm";
const char kIp[] = "192.0.2.10";

// The runner's lines for a command that the shell ran with the given status.
Lines ran(const std::string& command, int status = 0) {
    // The status is the raw value a shell run hands back, with the exit code in the high byte, so
    // exit code 1 is written as 256, 2 as 512 and 127 as 32512. Passing a plain exit code here
    // would never match the log.
    return {"INFO Executing command: " + command,
            status == 0 ? "INFO Command succeeded: " + command
                        : "ERROR Command failed (" + std::to_string(status) + "): " + command};
}

// Concatenates the blocks in the order given. The log is compared as a whole, so an extra, absent
// or reordered line fails the test.
Lines join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Drives processUnblockRequest from end to end and gives tests three things to compare: the log
// through entries(), the commands that reached the fake tools through calls(), and the body posted
// to the server. Tools have to be installed before process() runs, because the request looks for
// them as it goes.
class UnblockProcessing : public RemoteActionsFixture {
  protected:
    // Runs the request against a server that answers the confirmation with status.
    void process(std::int64_t id, const std::string& ip, int status = 200, bool debug = false) {
        // Set again on each call, so a test can change the status between runs. The body is
        // filler: the expected outcomes depend on the status alone.
        server_.respond(kConfirmPath, status, "{\"ignored\":true}");
        processUnblockRequest("localhost", "tok", id, ip, debug);
    }
    // The one confirmation that arrived; fails the test when there is not exactly one.
    std::string confirmation() const {
        auto requests = server_.requests();
        // EXPECT is used because the ASSERT macros work only in functions that return void. The
        // explicit return below then keeps requests[0] from being read when nothing arrived.
        EXPECT_EQ(requests.size(), 1u);
        if (requests.size() != 1) return "";
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, kConfirmPath);
        EXPECT_EQ(requests[0].headerValues("Content-Type"), Lines{"application/json"});
        EXPECT_EQ(requests[0].headerValues("Token"), Lines{"tok"});
        return requests[0].body;
    }

    TestServer server_;
};

const Lines kCsfRuns =
    join({ran("csf -tr 192.0.2.10"), ran("csf -dr 192.0.2.10"), ran("csf -ta 192.0.2.10")});
// A shell exits with 127 when it can't find a command, and 127 * 256 = 32512. All three commands
// are still attempted after the first one is not found.
const Lines kCsfMissing = join({ran("csf -tr 192.0.2.10", 32512), ran("csf -dr 192.0.2.10", 32512),
                                ran("csf -ta 192.0.2.10", 32512)});
// What the fake csf records for itself, as opposed to kCsfRuns, which is what the runner logs.
// Comparing both shows that the logged commands really ran.
const Lines kCsfCalls = {"csf -tr 192.0.2.10", "csf -dr 192.0.2.10", "csf -ta 192.0.2.10"};
// Expected even when csf is missing: it says the three commands were attempted, not that they
// worked.
const char kExecuted[] =
    "INFO Executed CSF commands for IP 192.0.2.10 (proceeding with Imunify360 check)";
const char kNoImunify[] = "INFO Imunify360 not detected. Skipping Imunify360 unblock.";
const char kImunify[] = "INFO Imunify360 detected. Checking if IP is blocked...";
const char kProceeding[] = "INFO Proceeding with API confirmation for IP 192.0.2.10";
const char kConfirmed[] = "INFO Confirmed unblock execution for 192.0.2.10. API Response: 200";
// The command as handed to the shell, quotes included. The fake receives its arguments after the
// shell has removed the quotes, so the recorded calls show Auto-unblocked bare.
const char kWhite[] =
    "imunify360-agent ip-list local add --purpose white --comment \"Auto-unblocked\" 192.0.2.10";
const char kWhiteLine[] = "INFO Added IP 192.0.2.10 to Imunify360 Whitelist to prevent re-blocking";

}  // namespace

TEST_F(UnblockProcessing, NeitherToolFound) {
    auto& tools = installTools(Firewall::None);
    process(17, kIp);
    // With no csf on the path the shell itself reports 127 three times, and without Imunify360
    // nothing else counts as a tool. The confirmation is still posted, carrying success 0.
    EXPECT_EQ(entries(), join({kCsfMissing,
                               {kExecuted, kNoImunify,
                                "WARNING No firewall tool found to unblock IP 192.0.2.10",
                                kProceeding, kConfirmed}}));
    EXPECT_EQ(confirmation(), R"({"id":17,"ip":"192.0.2.10","success":0})");
    EXPECT_EQ(tools.calls(), Lines{});
}

TEST_F(UnblockProcessing, CsfOnlyConfirmsSuccessWhateverItsStatus) {
    auto& tools = installTools(Firewall::Csf);
    // Exit code 1 shows up as 256 in the log. Only 127 means the tool is absent, so a csf that
    // fails still yields success 1.
    tools.setExitStatus("csf", 1);
    process(17, kIp);
    EXPECT_EQ(entries(), join({ran("csf -tr 192.0.2.10", 256),
                               ran("csf -dr 192.0.2.10", 256),
                               ran("csf -ta 192.0.2.10", 256),
                               {kExecuted, kNoImunify, kProceeding, kConfirmed}}));
    EXPECT_EQ(confirmation(), R"({"id":17,"ip":"192.0.2.10","success":1})");
    EXPECT_EQ(tools.calls(), kCsfCalls);
}

TEST_F(UnblockProcessing, ImunifyWithTheIpOnNeitherList) {
    auto& tools = installTools(Firewall::Both);
    // The listing has text but not the requested address, so no delete may follow: a non-empty
    // answer is not enough to count as blocked. The whitelist entry is added all the same.
    tools.setListOutput("drop", "198.51.100.1 drop\n");
    // A negative id has to reach the confirmation unchanged.
    process(-3, kIp);
    EXPECT_EQ(
        entries(),
        join(
            {kCsfRuns, {kExecuted, kImunify}, ran(kWhite), {kWhiteLine, kProceeding, kConfirmed}}));
    EXPECT_EQ(confirmation(), R"({"id":-3,"ip":"192.0.2.10","success":1})");
    // The two list probes appear only here; they leave no line in entries().
    EXPECT_EQ(tools.calls(),
              join({kCsfCalls,
                    {"imunify360-agent ip-list local list --purpose drop --by-ip 192.0.2.10",
                     "imunify360-agent ip-list local list --purpose captcha --by-ip 192.0.2.10",
                     "imunify360-agent ip-list local add --purpose white --comment Auto-unblocked "
                     "192.0.2.10"}}));
}

TEST_F(UnblockProcessing, ImunifyWithTheIpOnBothLists) {
    auto& tools = installTools(Firewall::Both);
    tools.setListOutput("drop", "192.0.2.10 drop\n");
    tools.setListOutput("captcha", "192.0.2.10 captcha\n");
    // Zero is an ordinary id and must be sent, not dropped as if unset.
    process(0, kIp);
    EXPECT_EQ(entries(),
              join({kCsfRuns,
                    {kExecuted, kImunify},
                    ran("imunify360-agent ip-list local delete --purpose drop 192.0.2.10"),
                    {"INFO Removed IP 192.0.2.10 from Imunify360 Blacklist"},
                    ran("imunify360-agent ip-list local delete --purpose captcha 192.0.2.10"),
                    {"INFO Removed IP 192.0.2.10 from Imunify360 Graylist"},
                    ran(kWhite),
                    {kWhiteLine, kProceeding, kConfirmed}}));
    EXPECT_EQ(confirmation(), R"({"id":0,"ip":"192.0.2.10","success":1})");
    // Each list is probed and cleaned before the next one is probed, and the whitelist entry comes
    // last.
    EXPECT_EQ(tools.calls(),
              join({kCsfCalls,
                    {"imunify360-agent ip-list local list --purpose drop --by-ip 192.0.2.10",
                     "imunify360-agent ip-list local delete --purpose drop 192.0.2.10",
                     "imunify360-agent ip-list local list --purpose captcha --by-ip 192.0.2.10",
                     "imunify360-agent ip-list local delete --purpose captcha 192.0.2.10",
                     "imunify360-agent ip-list local add --purpose white --comment Auto-unblocked "
                     "192.0.2.10"}}));
}

// Imunify360 alone is a firewall tool found: the missing csf does not make it a failure.
TEST_F(UnblockProcessing, ImunifyWithoutCsf) {
    auto& tools = installTools(Firewall::Imunify);
    tools.setListOutput("captcha", "192.0.2.10\n");
    // Exit code 2 is logged as 512 for the delete and the add, yet the Removed and Added lines
    // still follow and the confirmation still says success 1.
    tools.setExitStatus("imunify360-agent", 2);
    // This id is 2^32 + 17, so cutting it to 32 bits anywhere on the way would turn it into 17 and
    // fail the body check.
    process(4294967313LL, kIp);
    EXPECT_EQ(entries(),
              join({kCsfMissing,
                    {kExecuted, kImunify},
                    ran("imunify360-agent ip-list local delete --purpose captcha 192.0.2.10", 512),
                    {"INFO Removed IP 192.0.2.10 from Imunify360 Graylist"},
                    ran(kWhite, 512),
                    {kWhiteLine, kProceeding, kConfirmed}}));
    EXPECT_EQ(confirmation(), R"({"id":4294967313,"ip":"192.0.2.10","success":1})");
}

// "No firewall tool" means every csf command came back as not found, not just one of them.
TEST_F(UnblockProcessing, CsfCountsAsFoundUnlessAllThreeAreNotFound) {
    const struct {
        std::string exitOnTr;  // exit code for "csf -tr"
        std::string exitOthers;
        std::string success;
    } cases[] = {
        {"127", "0", "1"},
        {"0", "127", "1"},
        {"127", "127", "0"},
    };
    for (const auto& c : cases) {
        // Both records are emptied for each case, since countMessage looks through the whole log
        // and confirmation() insists on exactly one request.
        clearLog();
        server_.clearRequests();
        testing_support::FakeTools fake;
        // For the first case the script exits 127 when its first argument is -tr and falls through
        // to exit 0 for -dr and -ta. A script that exits 127 looks the same to the runner as a
        // missing command.
        fake.add("csf", "[ \"$1\" = -tr ] && exit " + c.exitOnTr + "\nexit " + c.exitOthers + "\n");
        fake.installOnPath();
        process(17, kIp);
        EXPECT_EQ(countMessage(logFilePath, "No firewall tool found to unblock IP 192.0.2.10"),
                  c.success == "0" ? 1 : 0)
            << c.exitOnTr << " " << c.exitOthers;
        EXPECT_EQ(confirmation(), R"({"id":17,"ip":"192.0.2.10","success":)" + c.success + "}");
    }
}

// An IP that is not an address never reaches a command or probe, and is confirmed as failed.
TEST_F(UnblockProcessing, InvalidIpRunsNothing) {
    auto& tools = installTools(Firewall::Both);
    // Both tools are present and the blacklist has content, so a command or probe that slipped
    // through would have something to find and would be recorded.
    tools.setListOutput("drop", "anything\n");
    const struct {
        std::string ip;
        std::string bodyIp;         // as JSON text
        std::string loggedIp = "";  // as the log shows it, where that differs
    } cases[] = {
        {"192.0.2.10; touch /tmp/x", R"("192.0.2.10; touch /tmp/x")"},
        {"192.0.2.10 --purpose drop", R"("192.0.2.10 --purpose drop")"},
        {"192.0.2.10 ", R"("192.0.2.10 ")"},
        {"$(id)", "\"$(id)\""},
        {"192.0.2.0/33", R"("192.0.2.0/33")"},
        {"", R"("")"},
        {"a\"b\\c/\x01\n", R"("a\"b\\c/\u0001\n")", "a\"b\\c/\\x01\\n"},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {std::string("192.0.2.10\0 x", 13), R"("192.0.2.10\u0000 x")", "192.0.2.10\\x00 x"},
    };
    for (const auto& c : cases) {
        clearLog();
        server_.clearRequests();
        process(9, c.ip);
        // An empty loggedIp means the log shows the text as it is, which also covers the case of
        // the empty address.
        const std::string ip = c.loggedIp.empty() ? c.ip : c.loggedIp;
        EXPECT_EQ(entries(),
                  (Lines{"ERROR Refusing unblock request 9: invalid IP address: " + ip,
                         "INFO Proceeding with API confirmation for IP " + ip,
                         "INFO Confirmed unblock execution for " + ip + ". API Response: 200"}))
            << c.ip;
        EXPECT_EQ(confirmation(), "{\"id\":9,\"ip\":" + c.bodyIp + ",\"success\":0}") << c.ip;
    }
    // Checked once after the loop: calls are not cleared between cases, so this covers them all.
    EXPECT_EQ(tools.calls(), Lines{});
}

// Bytes that are not UTF-8 cannot go into JSON as they are; the confirmation still goes out.
TEST_F(UnblockProcessing, IpThatIsNotUtf8IsConfirmedWithoutCrashing) {
    installTools(Firewall::None);
    process(5, "1.2.3.\xff");
    // The stray byte 0xff becomes U+FFFD, which is EF BF BD in UTF-8. The text is no valid address
    // either, hence success 0.
    EXPECT_EQ(confirmation(), "{\"id\":5,\"ip\":\"1.2.3.\xef\xbf\xbd\",\"success\":0}");
}

// Of these statuses only 200 counts as confirmed; 201 and 204 are logged as errors although they
// are 2xx. The body says success 1 throughout, because it reports the firewall step and is sent
// before the answer is known.
TEST_F(UnblockProcessing, ConfirmationOutcomes) {
    installTools(Firewall::Csf);
    const struct {
        int status;
        std::string line;
    } cases[] = {
        {200, kConfirmed},
        {201, "ERROR API Error: 201 while confirming unblock for IP 192.0.2.10"},
        {204, "ERROR API Error: 204 while confirming unblock for IP 192.0.2.10"},
        {500, "ERROR API Error: 500 while confirming unblock for IP 192.0.2.10"},
    };
    for (const auto& c : cases) {
        clearLog();
        server_.clearRequests();
        process(17, kIp, c.status);
        auto log = entries();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), c.line);
        EXPECT_EQ(confirmation(), R"({"id":17,"ip":"192.0.2.10","success":1})");
    }
}

// A plain TEST, so no fixture server is running and the test needs port 443 on localhost to be
// free. The invalid address also keeps firewall commands from running, as no fake tools are
// installed here.
TEST(UnblockConfirmation, NoResponseIsLogged) {
    TempDir dir;
    ScopedLogFile scopedLog(dir.file("agent.log"));
    processUnblockRequest("localhost", "tok", 17, "not an ip", false);  // nothing listens
    EXPECT_EQ(
        testing_support::logEntries(logFilePath),
        (Lines{"ERROR Refusing unblock request 17: invalid IP address: not an ip",
               "INFO Proceeding with API confirmation for IP not an ip",
               "WARNING Request failed: POST https://localhost/api/blocklist/unblock-confirm: "
               "connection refused",
               "ERROR Failed to confirm unblock execution for not an ip. No response from API."}));
}

TEST_F(UnblockProcessing, DebugShowsTheConfirmationBody) {
    installTools(Firewall::Csf);
    process(17, "2001:db8::/32", 200, true);
    auto log = entries();
    // Guards the end() - 3 below. Only the tail is compared, which leaves the lines logged before
    // the confirmation out of this test.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(Lines(log.end() - 3, log.end()),
              (Lines{"INFO Proceeding with API confirmation for IP 2001:db8::/32",
                     "DEBUG Sending unblock confirmation for IP 2001:db8::/32 with JSON: "
                     R"({"id":17,"ip":"2001:db8::/32","success":1})",
                     "INFO Confirmed unblock execution for 2001:db8::/32. API Response: 200"}));
}

// Accepts a bare IPv4 or IPv6 address, or one with a decimal prefix length from 0 to 32 or 0 to
// 128. Signs, spaces, zone names and octets with a leading zero are refused. The last two entries
// carry their length so that the NUL byte is part of the text: a check that stopped at the NUL
// would see a valid address.
TEST(UnblockIpCheck, Addresses) {
    const struct {
        std::string ip;
        bool valid;
    } cases[] = {
        {"192.0.2.10", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"192.0.2.0/0", true},
        {"192.0.2.0/24", true},
        {"192.0.2.0/32", true},
        {"::", true},
        {"::1", true},
        {"2001:db8::1", true},
        {"::ffff:192.0.2.1", true},
        {"2001:DB8:0:0:0:0:0:1", true},
        {"2001:db8::/0", true},
        {"2001:db8::/128", true},
        {"", false},
        {"/24", false},
        {"192.0.2", false},
        {"256.0.2.1", false},
        {"01.2.3.4", false},
        {" 192.0.2.10", false},
        {"192.0.2.10 ", false},
        {"192.0.2.10\n", false},
        {"192.0.2.10;", false},
        {"192.0.2.0/33", false},
        {"2001:db8::/129", false},
        {"192.0.2.0/", false},
        {"192.0.2.0/-1", false},
        {"192.0.2.0/+8", false},
        {"192.0.2.0/ 8", false},
        {"192.0.2.0/8/8", false},
        {"192.0.2.0/1000", false},
        {"192.0.2.0/8a", false},
        {"fe80::1%eth0", false},
        {"2001:db8:::1", false},
        {"localhost", false},
        {std::string("192.0.2.10\0;x", 13), false},
        {std::string("192.0.2.0/8\0", 12), false},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control bytes, so a failing case with a newline or NUL can be told
        // apart in the output.
        EXPECT_EQ(isValidIpAddress(c.ip), c.valid) << testing::PrintToString(c.ip);
    }
}

TEST(UnblockIpCheck, ShellQuoteKeepsAnyTextOneWord) {
    EXPECT_EQ(shellQuote("192.0.2.10"), "'192.0.2.10'");
    // A single quote can't be escaped inside single quotes, so the quoting closes, adds \' and
    // opens again: a'b becomes 'a' then \' then 'b', which the shell joins into one word.
    EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
    // Without the pair of quotes an empty argument would vanish from the command line.
    EXPECT_EQ(shellQuote(""), "''");
    TempDir dir;
    for (const std::string word : {"192.0.2.10", "a b", "'", "''x'", "; touch /tmp/q", "$(id) `id`",
                                   "\"\\\"", "a\nb", " -e ", "*", "~"}) {
        // The same file serves every word, as the redirection truncates it each time. The path
        // goes into the command unquoted, so it must hold no characters special to the shell.
        std::string out = dir.file("out");
        // printf prints each word on a line of its own, so a split shows as extra lines.
        std::string command = "printf '%s|' " + shellQuote(word) + " > " + out;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // Unquoted, "a b" would print as a|b| instead of a b|, and * or ~ would be expanded. The
        // exact comparison catches both.
        EXPECT_EQ(readFile(out), word + "|") << command;
    }
}
