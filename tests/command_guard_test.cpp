// The command guard and the runner: the guard against its table and against a naive second
// reading of its rules, and the runner's log lines for each outcome.
// GCC 12 with the sanitizers reports std::regex's own std::function members as maybe
// uninitialized; the reference reading is the only user of std::regex.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/command_guard_reference.h"
#include "config.h"
#include "log.h"
#include "remote_actions.h"
#include "support/harness.h"
#include "support/process_state.h"

using testing_support::FakeTools;
using testing_support::Firewall;
using testing_support::logEntries;
using testing_support::ScopedLogFile;
using testing_support::TempDir;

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
        // Any character that is not forbidden may follow the program.
        {"csf 'q' \"d\" \\ * ? ~ # {} [] ! = \v", true},
        // No word boundary after the prefix.
        {"csfpost.sh", true},
        {"services", true},
        {"systemctl2", true},
        {"csf", true},
        {"imunify360-agent2+x_y.z", true},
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
        {"csf\t-r", true},
        {"csf -tr 1.2.3.4\nls", false},
        {"csf -tr 1.2.3.4\rls", false},
        {"csf -r\n", false},
        {"csf\n", false},
        {"x csf -r", false},
        {"-csf", false},
        // The program word holds letters, digits and ". _ - + /" only: no assignment, quote,
        // escape, glob, tilde or brace, and no blank other than a space or a tab ends it.
        {"csf=1 sh", false},
        {"csfx=1", false},
        {"csf\"x\" -r", false},
        {"csf'' -r", false},
        {"csf\\x", false},
        {"csf* -r", false},
        {"csf? -r", false},
        {"csf[a] -r", false},
        {"systemctl~", false},
        {"csf{a,b}", false},
        {"csf#x", false},
        {"csf!", false},
        {"csf:x", false},
        {"csf@x", false},
        {"csf\v-r", false},
        {"csf\f-r", false},
        {"csf \xc3\xa9", true},
        {"csf\xc3\xa9", false},
        // A NUL byte is no blank; after the program it is an ordinary character.
        {std::string("\0csf", 4), false},
        {std::string("csf\0x", 5), false},
        {std::string("csf \0x", 6), true},
        // Bytes outside ASCII are no blanks either.
        {"\xc2\xa0"
         "csf -r",
         false},
        // A program path keeps inside /scripts/ (and inside a relative directory).
        {"/scripts/a/b.sh", true},
        {"/scripts/...", true},
        {"/scripts/.x/..y", true},
        {"/scripts/", false},
        {"/scripts/ x", false},
        {"/scripts//x", false},
        {"/scripts/./x", false},
        {"/scripts/../x", false},
        {"/scripts/a/../../bin/sh", false},
        {"/scripts/a/.", false},
        {"/scripts/a/..", false},
        {"/scripts/a/", false},
        {"/scripts/a//b", false},
        {"csf/x", true},
        {"csf/../x", false},
        {"csf/./x", false},
        {"csf//x", false},
        {"csf/", false},
        {"csf.d/x -r ../..", true},
        // The word after service names a plain service.
        {"service", true},
        {"service   ", true},
        {"service\t", true},
        {"service nginx", true},
        {"service nginx ../x", true},
        {"service\tnginx\trestart", true},
        {"service php8.1-fpm reload", true},
        {"service openvpn@client restart", true},
        {"service a:b_c", true},
        {"service ...", true},
        {"service .x", true},
        {"service --status-all", true},
        {"service .", false},
        {"service ..", false},
        {"service ../x", false},
        {"service a/b", false},
        {"service /usr/bin/touch", false},
        {"service \"nginx\"", false},
        {"service nginx\\", false},
        {"service ng*", false},
        {"service ~root", false},
        {"service a=b", false},
        {"service +x", false},
        {"service \vx", false},
        {"service \xc3\xa9", false},
        {"services ../x", true},
        {"/scripts/service ../x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCommandAllowed(c.command), c.allowed) << testing::PrintToString(c.command);
        // The table doubles as a check of the reference reading itself.
        EXPECT_EQ(guard_reference::allows(c.command, {}), c.allowed)
            << testing::PrintToString(c.command);
    }
}

TEST(CommandGuard, AllowedCommandsAreWholeProgramWords) {
    static const struct {
        std::string list;
        std::vector<std::string> words;
    } lists[] = {
        {"", {}},
        {" , ,\t", {}},
        {"csf", {"csf"}},
        {" csf , systemctl,,/scripts/deploy.sh\t", {"csf", "systemctl", "/scripts/deploy.sh"}},
        {"csf -tr", {"csf -tr"}},
    };
    for (const auto& l : lists) {
        EXPECT_EQ(splitList(l.list), l.words) << testing::PrintToString(l.list);
    }

    const std::vector<std::string> allowed = splitList("csf,systemctl,/scripts/deploy.sh");
    static const struct {
        std::string command;
        bool allowed;
    } cases[] = {
        {"csf -tr 1.2.3.4", true},
        {"  csf", true},
        {"csf\t-g 1.2.3.4", true},
        {"systemctl reload nginx", true},
        {"/scripts/deploy.sh --now", true},
        {"csfpost.sh", false},
        {"cs", false},
        {"systemctl2 x", false},
        {"/scripts/deploy.shx", false},
        {"/scripts/deploy", false},
        {"/scripts/other.sh", false},
        {"service nginx restart", false},
        {"imunify360-agent ip-list local add --purpose white 1.2.3.4", false},
        // The fixed rules still hold for a listed program.
        {"csf -r; ls", false},
        {"csf -r\nls", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCommandAllowed(c.command, allowed), c.allowed)
            << testing::PrintToString(c.command);
        EXPECT_EQ(guard_reference::allows(c.command, allowed), c.allowed)
            << testing::PrintToString(c.command);
    }
}

// A listed systemctl or service controls services and nothing else: with link, enable or a
// unit given by its path the server would make root run a unit file it wrote.
TEST(CommandGuard, ListedServiceProgramsOnlyControlServices) {
    static const struct {
        std::string command;
        bool allowed;
    } cases[] = {
        {"systemctl restart lfd", true},
        {"systemctl reload nginx php8.2-fpm.service", true},
        {"systemctl\ttry-reload-or-restart\topenvpn@client", true},
        {"systemctl is-active sshd.socket ", true},
        {"systemctl status a:b_c", true},
        {"service nginx restart", true},
        {"service php8.1-fpm try-restart", true},
        {"systemctl start", false},
        {"systemctl nginx", false},
        {"systemctl link /srv/www/x.service", false},
        {"systemctl enable --now /srv/www/x.service", false},
        {"systemctl enable x", false},
        {"systemctl edit x", false},
        {"systemctl daemon-reload", false},
        {"systemctl set-property x CPUQuota=1", false},
        {"systemctl --root=/srv/www start x", false},
        {"systemctl -H host restart x", false},
        {"systemctl restart -H host x", false},
        {"systemctl restart --no-block x", false},
        {"systemctl restart x/y", false},
        {"systemctl restart ..", false},
        {"systemctl restart 'x'", false},
        {"systemctl restart x*", false},
        {"systemctl Restart x", false},
        {"service nginx", false},
        {"service nginx restart now", false},
        {"service --status-all", false},
        {"service nginx --full-restart", false},
        {"service nginx enable", false},
        {"csf -x", true},
    };
    const std::vector<std::string> allowed = splitList("systemctl,service,csf");
    for (const auto& c : cases) {
        EXPECT_EQ(isCommandAllowed(c.command, allowed), c.allowed)
            << testing::PrintToString(c.command);
        EXPECT_EQ(guard_reference::allows(c.command, allowed), c.allowed)
            << testing::PrintToString(c.command);
    }
    // The default guard (no list) judges no argument of theirs, as before.
    for (const char* command : {"systemctl link /srv/www/x.service", "systemctl -H host edit x",
                                "service --status-all"}) {
        EXPECT_TRUE(isCommandAllowed(command)) << command;
    }
}

// Commands built from pieces of the prefixes, blanks, line breaks, forbidden characters and
// path and name pieces, so that near misses of every rule come up often.
TEST(CommandGuard, AgreesWithTheReferenceOnGeneratedCommands) {
    static const std::vector<std::string> pieces = {
        "csf",
        "cs",
        "sf",
        "imunify",
        "360",
        "9",
        "-agent",
        "-agen",
        "agent",
        "systemctl",
        "system",
        "service",
        "servic",
        "/scripts/",
        "/scripts",
        "scripts/",
        "/",
        " ",
        "  ",
        "\t",
        "\n",
        "\r",
        "\v",
        "\f",
        "x",
        "-tr",
        "1.2.3.4",
        "'",
        "\"",
        "#",
        "*",
        "\\",
        ";",
        "&",
        "|",
        ">",
        "<",
        "`",
        "$",
        "(",
        ")",
        std::string(1, '\0'),
        "\xc3\xa9",
        "CSF",
        "=",
        ".",
        "..",
        "@",
        ":",
        "_",
        "+",
        "~",
        "service ",
        "deploy.sh",
        // A listed service program admits these alone after it.
        "restart",
        "is-active",
        "--root",
        "nginx",
        " nginx ",
        " reload ",
    };
    static const std::vector<std::string> lists = {"", "csf,service,/scripts/deploy.sh"};
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 6);
    for (const std::string& list : lists) {
        const std::vector<std::string> allowed = splitList(list);
        int admitted = 0;
        const int total = 200000;
        for (int i = 0; i < total; ++i) {
            std::string command;
            for (int n = count(random); n > 0; --n) command += pieces[pick(random)];
            bool expected = guard_reference::allows(command, allowed);
            admitted += expected;
            ASSERT_EQ(isCommandAllowed(command, allowed), expected)
                << testing::PrintToString(command) << " with allowed_commands=" << list;
        }
        // Both answers must come up often enough for the comparison to mean something. A
        // listed service admits a name and a verb only, which few random commands hold.
        EXPECT_GT(admitted, list.empty() ? total / 200 : total / 400) << list;
        EXPECT_LT(admitted, total - total / 100) << list;
    }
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
    // The same sizes in the program word, the path and the service name.
    EXPECT_TRUE(isCommandAllowed("csf" + body + " -r"));
    EXPECT_FALSE(isCommandAllowed("csf" + body + "=1 sh"));
    std::string deep = "/scripts/";
    for (int i = 0; i < 2 * 1024 * 1024; ++i) deep += "ab/";
    EXPECT_TRUE(isCommandAllowed(deep + "x.sh " + body));
    EXPECT_FALSE(isCommandAllowed(deep + "../x.sh"));
    EXPECT_TRUE(isCommandAllowed("service " + body + " " + body));
    EXPECT_TRUE(isCommandAllowed("service" + blanks + body));
    EXPECT_FALSE(isCommandAllowed("service " + body + "/x"));
    const std::vector<std::string> allowed = splitList("csf,systemctl");
    EXPECT_TRUE(isCommandAllowed(blanks + "csf " + body, allowed));
    EXPECT_FALSE(isCommandAllowed("csf" + body, allowed));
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

// The server writes a unit file into a managed directory and asks systemctl to link and start
// it: with systemctl listed, only the plain restart reaches the program.
TEST_F(Runner, AListedSystemctlRunsNoUnitFileOfTheServers) {
    tools_.add("systemctl", "printf '%s\\n' \"systemctl $*\" >> \"$dir/calls.log\"\n");
    const CommandRunner run = commandRunnerFor({{"systemctl"}, 0}, nullptr);
    for (const char* command :
         {"systemctl link /srv/www/x.service", "systemctl enable --now /srv/www/x.service",
          "systemctl restart x"}) {
        run(command, false);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{
                             "ERROR Blocked unsafe command: systemctl link /srv/www/x.service",
                             "ERROR Blocked unsafe command: systemctl enable --now "
                             "/srv/www/x.service",
                             "INFO Executing command: systemctl restart x",
                             "INFO Command succeeded: systemctl restart x"}));
    EXPECT_EQ(tools_.calls(), std::vector<std::string>{"systemctl restart x"});
}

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
