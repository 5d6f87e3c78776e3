// The command guard and the runner: the guard against its table and against the two
// patterns it stands for, and the runner's log lines for each outcome.
// GCC 12 with the sanitizers reports std::regex's own std::function members as maybe
// uninitialized; the reference matcher below is the only user of std::regex.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "log.h"
#include "remote_actions.h"
#include "support/harness.h"

using testing_support::FakeTools;
using testing_support::Firewall;
using testing_support::logEntries;
using testing_support::ScopedLogFile;
using testing_support::TempDir;

namespace {

const char kForbiddenPattern[] = "[;&|><`$()]";
const char kPrefixPattern[] = "^\\s*(csf|imunify[0-9]*-agent|systemctl|service|/scripts/).*";

// What the two patterns say about a command; only usable on short commands.
bool patternsAllow(const std::string& command) {
    static const std::regex forbidden(kForbiddenPattern);
    static const std::regex prefix(kPrefixPattern);
    return !std::regex_search(command, forbidden) && std::regex_match(command, prefix);
}

}  // namespace

TEST(CommandGuard, Table) {
    static const struct {
        std::string command;
        bool allowed;
    } cases[] = {
        {"csf -tr 1.2.3.4", true},
        {"systemctl restart lfd", true},
        {"service lfd restart", true},
        {"/scripts/restartsrv_apache", true},
        {"imunify360-agent ip-list local delete --purpose drop 1.2.3.4", true},
        {"imunify-agent version", true},
        {"imunifyav-agent version", false},
        {"imunify360agent version", false},
        {"imunify360-agen", false},
        {"CSF -tr 1.2.3.4", false},
        {"/usr/local/scripts/x", false},
        {"scripts/x", false},
        {"/scripts", false},
        {"csf -tr 1.2.3.4; ls", false},
        {"service 'a&b'", false},
        {"csf -tr 1.2.3.4 # note", true},
        {"imunify360-agent ip-list local add --purpose white --comment \"Auto-unblocked\" 1.2.3.4",
         true},
        {"csf 'q' \"d\" \\ * ? ~ # {} [] !", true},
        // No word boundary after the prefix.
        {"csfpost.sh", true},
        {"services", true},
        {"systemctl2", true},
        {"csf", true},
        // Each forbidden character on its own.
        {"csf a;b", false},
        {"csf a&b", false},
        {"csf a|b", false},
        {"csf a>b", false},
        {"csf a<b", false},
        {"csf a`b`", false},
        {"csf $HOME", false},
        {"csf (x", false},
        {"csf x)", false},
        // Blanks and line breaks.
        {"", false},
        {"   ", false},
        {"  csf -r", true},
        {"\tcsf -r", true},
        {" \t\v\f\r\n csf -r", true},
        {"\n\ncsf -r", true},
        {"csf -tr 1.2.3.4\nls", false},
        {"csf -tr 1.2.3.4\rls", false},
        {"csf -r\n", false},
        {"csf\n", false},
        {"x csf -r", false},
        {"-csf", false},
        // A NUL byte is no blank, but after the prefix it is an ordinary character.
        {std::string("\0csf", 4), false},
        {std::string("csf\0x", 5), true},
        // Bytes outside ASCII are no blanks either.
        {"\xc2\xa0"
         "csf -r",
         false},
        {"csf \xc3\xa9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCommandAllowed(c.command), c.allowed) << testing::PrintToString(c.command);
        // The table doubles as a check of the reference patterns themselves.
        EXPECT_EQ(patternsAllow(c.command), c.allowed) << testing::PrintToString(c.command);
    }
}

// Commands built from pieces of the prefixes, blanks, line breaks and forbidden characters,
// so that near misses of every rule come up often.
TEST(CommandGuard, AgreesWithThePatternsOnGeneratedCommands) {
    static const std::vector<std::string> pieces = {
        "csf",      "cs",       "sf",        "imunify", "360",     "9",       "-agent",
        "-agen",    "agent",    "systemctl", "system",  "service", "servic",  "/scripts/",
        "/scripts", "scripts/", "/",         " ",       "  ",      "\t",      "\n",
        "\r",       "\v",       "\f",        "x",       "-tr",     "1.2.3.4", "'",
        "\"",       "#",        "*",         "\\",      ";",       "&",       "|",
        ">",        "<",        "`",         "$",       "(",       ")",       std::string(1, '\0'),
        "\xc3\xa9", "CSF",
    };
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 6);
    int allowed = 0;
    const int total = 200000;
    for (int i = 0; i < total; ++i) {
        std::string command;
        for (int n = count(random); n > 0; --n) command += pieces[pick(random)];
        bool expected = patternsAllow(command);
        allowed += expected;
        ASSERT_EQ(isCommandAllowed(command), expected) << testing::PrintToString(command);
    }
    // Both answers must come up often enough for the comparison to mean something.
    EXPECT_GT(allowed, total / 100);
    EXPECT_LT(allowed, total - total / 100);
}

TEST(CommandGuard, MultiMegabyteCommands) {
    const std::string body(8 * 1024 * 1024, 'a');
    const std::string blanks(4 * 1024 * 1024, ' ');
    EXPECT_TRUE(isCommandAllowed("csf " + body));
    EXPECT_TRUE(isCommandAllowed(blanks + "csf " + body));
    EXPECT_TRUE(isCommandAllowed(std::string(1024 * 1024, '\n') + "service " + body));
    EXPECT_FALSE(isCommandAllowed("csf " + body + ";"));
    EXPECT_FALSE(isCommandAllowed("csf " + body + "\n"));
    EXPECT_FALSE(isCommandAllowed(blanks + body));
    EXPECT_FALSE(isCommandAllowed(blanks));
}

namespace {

class Runner : public testing::Test {
  protected:
    void SetUp() override { tools_.installOnPath(); }

    std::vector<std::string> entries() const { return logEntries(logFilePath); }

    TempDir dir_;
    ScopedLogFile log_{dir_.file("agent.log")};
    FakeTools tools_{Firewall::Csf};
};

}  // namespace

TEST_F(Runner, LogsTheRawStatusOfEachOutcome) {
    static const struct {
        int csfExit;
        std::string command;
        bool result;
        std::string outcome;           // the line after "Executing command: ..."
        const char* logged = nullptr;  // the command as the log shows it, where that differs
    } cases[] = {
        {0, "csf -r", true, "INFO Command succeeded: csf -r"},
        {1, "csf -r", false, "ERROR Command failed (256): csf -r"},
        {2, "csf -r", false, "ERROR Command failed (512): csf -r"},
        // The shell cannot find the program: exit code 127.
        {0, "imunify7-agent x", false, "ERROR Command failed (32512): imunify7-agent x"},
        // Leading blanks reach the shell unchanged; the log escapes the tab.
        {0, " \tcsf  -r", true, "INFO Command succeeded:  \\tcsf  -r", " \\tcsf  -r"},
    };
    for (const auto& c : cases) {
        std::remove(logFilePath.c_str());
        tools_.setExitStatus("csf", c.csfExit);
        EXPECT_EQ(runCommand(c.command, false), c.result) << c.command;
        EXPECT_EQ(entries(),
                  (std::vector<std::string>{
                      "INFO Executing command: " + (c.logged ? c.logged : c.command), c.outcome}))
            << c.command;
    }
    EXPECT_EQ(tools_.calls(), (std::vector<std::string>{"csf -r", "csf -r", "csf -r", "csf -r"}));
}

TEST_F(Runner, RefusedCommandsNeverReachTheShell) {
    for (const std::string command :
         {"csf -tr 1.2.3.4; csf -x", "csf -tr 1.2.3.4\ncsf -x", "csf $(csf -x)", "", "CSF -x"}) {
        std::remove(logFilePath.c_str());
        EXPECT_FALSE(runCommand(command, false));
        std::string logged = command;  // the log escapes the line break
        if (logged.find('\n') != std::string::npos) logged.replace(logged.find('\n'), 1, "\\n");
        EXPECT_EQ(entries(), std::vector<std::string>{"ERROR Blocked unsafe command: " + logged});
    }
    EXPECT_TRUE(tools_.calls().empty());
}
