// The command line parser: every form, the options in any order and spelling, and the
// one-line message of each misuse.
#include "command_line.h"

#include <gtest/gtest.h>

namespace {

// Turns a mode into the word the table below uses, so that a mismatch prints two readable names
// instead of two numbers. The switch has no default, which lets a compiler that warns about
// unhandled enumerators point here when Mode gains a value.
std::string modeName(Mode mode) {
    switch (mode) {
        case Mode::Service:
            return "service";
        case Mode::Once:
            return "once";
        case Mode::CheckConfig:
            return "check-config";
        case Mode::Status:
            return "status";
        case Mode::Backups:
            return "backups";
        case Mode::Restore:
            return "restore";
        case Mode::Block:
            return "block";
        case Mode::Unblock:
            return "unblock";
        case Mode::Help:
            return "help";
        case Mode::Version:
            return "version";
    }
    // Reached for a value without a case above. No row expects "?", so such a mode fails its
    // comparison instead of passing for a known one.
    return "?";
}

}  // namespace

// Each row is parsed on its own. A row with a mode must be accepted and give exactly the listed
// path, debug flag and arguments; a row without one must be refused with exactly the listed
// message.
TEST(CommandLine, OneTableOfFormsAndMistakes) {
    static const struct {
        // The command line without the program name, so an empty list is the bare call that starts
        // the service. Short options may be joined: "-dc" "/x.conf" turns debug on and takes the
        // next word as the path. The word after a path option is taken as it stands: "--config"
        // "-d" gives the path "-d" and leaves debug off.
        std::vector<std::string> words;
        const char* mode;  // null: a wrong command line
        // Empty when the command line names no file. An explicit empty path, as in "--config=", is
        // refused, so an empty string here cannot also mean a path that was given.
        const char* config;
        bool debug;
        std::vector<std::string> arguments;
        // Compared for refused rows only. The message quotes the spelling at fault, not the whole
        // word or its synonym: "-dx" is reported as '-x', and "-d --debug" as a repeated
        // '--debug'. When two forms clash, the later one is named first.
        const char* error;
    } cases[] = {
        {{}, "service", "", false, {}, ""},
        {{"-d"}, "service", "", true, {}, ""},
        {{"-c", "/etc/other.conf"}, "service", "/etc/other.conf", false, {}, ""},
        {{"-d", "--config", "a b"}, "service", "a b", true, {}, ""},
        {{"--config=/x.conf", "--debug"}, "service", "/x.conf", true, {}, ""},
        {{"-c/x.conf"}, "service", "/x.conf", false, {}, ""},
        {{"-dc", "/x.conf"}, "service", "/x.conf", true, {}, ""},
        {{"--config", "-d"}, "service", "-d", false, {}, ""},
        {{"--once"}, "once", "", false, {}, ""},
        {{"-d", "--once", "-c", "k.conf"}, "once", "k.conf", true, {}, ""},
        {{"--check-config"}, "check-config", "", false, {}, ""},
        {{"-c", "/etc/kestro-agent.conf", "--check-config"},
         "check-config",
         "/etc/kestro-agent.conf",
         false,
         {},
         ""},
        {{"--status", "--config=/k"}, "status", "/k", false, {}, ""},
        {{"block", "203.0.113.9", "ssh brute force"},
         "block",
         "",
         false,
         {"203.0.113.9", "ssh brute force"},
         ""},
        {{"-d", "block", "1.2.3.4", "-c", "/y", "x"}, "block", "/y", true, {"1.2.3.4", "x"}, ""},
        {{"block", "1.2.3.4", "--", "-not an option"},
         "block",
         "",
         false,
         {"1.2.3.4", "-not an option"},
         ""},
        {{"unblock", "1.2.3.4", "--debug"}, "unblock", "", true, {"1.2.3.4"}, ""},
        {{"unblock", "block"}, "unblock", "", false, {"block"}, ""},
        // Words after a report's arguments are dropped, as a hook passes them on; the options
        // among them still count.
        {{"block", "1.2.3.4", "x", "y"}, "block", "", false, {"1.2.3.4", "x"}, ""},
        {{"unblock", "1.2.3.4", "sshd", "5", "LF_SSHD"}, "unblock", "", false, {"1.2.3.4"}, ""},
        {{"block", "1.2.3.4", "x", "y", "-d", "z", "--config=/k"},
         "block",
         "/k",
         true,
         {"1.2.3.4", "x"},
         ""},
        {{"unblock", "1.2.3.4", "--", "-d", "--once"}, "unblock", "", false, {"1.2.3.4"}, ""},
        {{"--help"}, "help", "", false, {}, ""},
        {{"-h"}, "help", "", false, {}, ""},
        {{"--version"}, "version", "", false, {}, ""},
        {{"-V"}, "version", "", false, {}, ""},

        {{"status"}, nullptr, "", false, {}, "unknown command 'status' (did you mean '--status'?)"},
        {{"Block", "1.2.3.4", "x"}, nullptr, "", false, {}, "unknown command 'Block'"},
        {{"--bogus"}, nullptr, "", false, {}, "unknown option '--bogus'"},
        {{"-x"}, nullptr, "", false, {}, "unknown option '-x'"},
        {{"-dx"}, nullptr, "", false, {}, "unknown option '-x'"},
        {{"unblock"}, nullptr, "", false, {}, "'unblock' needs <IP>"},
        {{"block", "1.2.3.4"}, nullptr, "", false, {}, "'block' needs <IP> <Description>"},
        {{"--restore", "/etc/a", "0123", "y"},
         nullptr,
         "",
         false,
         {},
         "unexpected word 'y' after '--restore <path> [<sha1>]'"},
        {{"unblock", "1.2.3.4", "x", "--bogus"},
         nullptr,
         "",
         false,
         {},
         "unknown option '--bogus'"},
        {{"unblock", "1.2.3.4", "x", "--once"},
         nullptr,
         "",
         false,
         {},
         "'--once' cannot be combined with 'unblock'"},
        {{"block", "1.2.3.4", "x", "y", "-c"}, nullptr, "", false, {}, "'-c' needs a PATH"},
        {{"-c"}, nullptr, "", false, {}, "'-c' needs a PATH"},
        {{"--config"}, nullptr, "", false, {}, "'--config' needs a PATH"},
        {{"--config="}, nullptr, "", false, {}, "'--config' needs a PATH, not an empty word"},
        {{"-c", "a", "-c", "b"}, nullptr, "", false, {}, "'-c' is given more than once"},
        {{"-d", "--debug"}, nullptr, "", false, {}, "'--debug' is given more than once"},
        {{"--debug=1"}, nullptr, "", false, {}, "'--debug' takes no value"},
        {{"--once=yes"}, nullptr, "", false, {}, "'--once' takes no value"},
        {{"--once", "--once"}, nullptr, "", false, {}, "'--once' cannot be combined with '--once'"},
        {{"--once", "--check-config"},
         nullptr,
         "",
         false,
         {},
         "'--check-config' cannot be combined with '--once'"},
        {{"block", "1.2.3.4", "x", "--status"},
         nullptr,
         "",
         false,
         {},
         "'--status' cannot be combined with 'block'"},
        {{"--once", "x"}, nullptr, "", false, {}, "'--once' takes no arguments, but got 'x'"},
        {{"--help", "x"}, nullptr, "", false, {}, "'--help' takes no arguments, but got 'x'"},
        {{"--help", "-d"}, nullptr, "", false, {}, "'-d' cannot be used with '--help'"},
        {{"-V", "-c", "k"}, nullptr, "", false, {}, "'-c' cannot be used with '--version'"},
        {{"--check-config", "-d"},
         nullptr,
         "",
         false,
         {},
         "'-d' cannot be used with '--check-config'"},
        {{"--", "--once"}, nullptr, "", false, {}, "unknown command '--once'"},
    };
    for (const auto& c : cases) {
        // Fresh for each row, so a path or debug flag set by one row cannot show up in the next.
        Invocation invocation;
        std::string error;
        bool ok = parseCommandLine(c.words, invocation, error);
        // Prints the list with each word in quotes, which keeps "a b" as one word apart from "a"
        // and "b" as two.
        std::string label = testing::PrintToString(c.words);
        // A refused row ends here. What the parser left in the invocation is not part of the test,
        // and going on would compare a std::string with a null pointer, which is undefined.
        if (!c.mode) {
            EXPECT_FALSE(ok) << label;
            EXPECT_EQ(error, c.error) << label;
            continue;
        }
        // Fatal, unlike the checks around it: the fields of a refused command line say nothing, so
        // the test stops at this row and the later rows do not run. The parser's message is
        // printed to show why it refused.
        ASSERT_TRUE(ok) << label << ": " << error;
        EXPECT_EQ(modeName(invocation.mode), c.mode) << label;
        EXPECT_EQ(invocation.configPath, c.config) << label;
        EXPECT_EQ(invocation.debug, c.debug) << label;
        EXPECT_EQ(invocation.arguments, c.arguments) << label;
    }
}

TEST(CommandLine, UsageNamesEveryFormAndOptionAndTheManualPage) {
    std::string usage = usageText();
    for (const char* line :
         {"  kestro-agent [-c PATH] [-d]\n",
          "  kestro-agent --once [-c PATH] [-d] [--dry-run] [--diff]\n",
          "  kestro-agent --check-config [-c PATH] [-q] [--strict]\n",
          "  kestro-agent --status [-c PATH]\n",
          "  kestro-agent block <IP> <Description> [-c PATH] [-d]\n",
          "  kestro-agent unblock <IP> [-c PATH] [-d]\n", "  kestro-agent --help | -h\n",
          "  kestro-agent --version | -V\n", "  -c, --config PATH  ", "  -d, --debug        ",
          "\nMore in man kestro-agent.\n"}) {
        EXPECT_NE(usage.find(line), std::string::npos) << line << "\n" << usage;
    }
    // Installed in /usr/sbin, the program is not run as ./kestro-agent.
    EXPECT_EQ(usage.find("./kestro-agent "), std::string::npos) << usage;
    EXPECT_EQ(usage.find("\n  ./"), std::string::npos) << usage;
    EXPECT_EQ(usage.rfind("Usage:\n", 0), 0u);
}
