#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <set>

#include "support/harness.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Runs body with the working directory set to dir.
template <typename F>
void inDirectory(const std::string& dir, F body) {
    // getcwd fails instead of cutting off a path that does not fit, and the assertion then returns
    // before the directory is changed. A failed assertion leaves this helper only; the calling
    // test goes on.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // An assertion that fails inside a lambda passed here ends just the lambda, so the way back
    // below is still taken. An exception would skip it.
    body();
    // The working directory belongs to the process, so leaving it changed would alter relative
    // paths in later tests. The return also happens before the caller's temporary directory goes
    // out of scope.
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace

// Runs once without and once with a local file. An empty file is enough to be chosen, and the
// answer is then the bare relative name. Without one the path in /etc is expected, though the test
// never creates that file.
TEST(DefaultConfigPath, LocalFileFirstThenEtc) {
    for (bool localFile : {false, true}) {
        TempDir dir;
        if (localFile) writeFile(dir.file("kestro-agent.conf"), "");
        inDirectory(dir.path(), [&] {
            EXPECT_EQ(defaultConfigPath(),
                      localFile ? "kestro-agent.conf" : "/etc/kestro-agent.conf");
        });
    }
}

// One file and one lookup per row. The first '=' splits the line, so "k=a=b==c" stores "a=b==c"
// under k. Blanks and carriage returns around key and value go, while quotes and a later '#' stay
// in the value. A byte order mark is not removed and becomes part of the first key.
TEST(ConfigParser, LineSyntax) {
    static const struct {
        const char* text;
        const char* key;
        // Covers a value that is empty after trimming too: "k=" counts as not set, so a lookup
        // gives the caller's default and not an empty string.
        const char* expected;  // nullptr: nothing stored
    } cases[] = {
        {"  api_url \t=  host.example \t\n", "api_url", "host.example"},
        {"k=a=b==c\n", "k", "a=b==c"},
        {"# k=v\n", "k", nullptr},
        {"  \t# k=v\n", "k", nullptr},
        {"k=v # not a comment\n", "k", "v # not a comment"},
        {"k=  \t\n", "k", nullptr},
        {"k=\n", "k", nullptr},
        {"k v\n", "k v", nullptr},
        {"k=1\nk=2\n", "k", "2"},
        {"k=1\r\nj=2\r\n", "k", "1"},
        {"j=2\r\nk=1\r\n", "k", "1"},
        {"=empty key\n", "", "empty key"},
        {"k=last line without feed", "k", "last line without feed"},
        {"k=\"quoted\"\n", "k", "\"quoted\""},
        {"K=upper\n", "k", nullptr},
        {"k=v\r\r\n", "k", "v"},
        {"\xef\xbb\xbfk=v\n", "\xef\xbb\xbfk", "v"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir.file("c.conf"), c.text);
        ConfigParser config;
        ASSERT_TRUE(config.loadConfig(dir.file("c.conf"))) << c.text;
        // No row stores the text "<default>", so getting it back proves that the key is absent.
        EXPECT_EQ(config.get(c.key, "<default>"), c.expected ? c.expected : "<default>")
            << "input: " << testing::PrintToString(std::string(c.text));
    }
}

// Success means that the file could be read, not that it held a setting.
TEST(ConfigParser, EmptyOrCommentOnlyFileGivesDefaults) {
    for (const char* text : {"", "# only\n#comments\n\n   \n"}) {
        TempDir dir;
        writeFile(dir.file("c.conf"), text);
        ConfigParser config;
        EXPECT_TRUE(config.loadConfig(dir.file("c.conf")));
        EXPECT_EQ(config.get("api_url", "dflt"), "dflt");
    }
}

// A failed load must not clear what an earlier one stored: k is still "v" after the attempt on the
// missing file.
TEST(ConfigParser, UnopenableFileReturnsFalseAndKeepsStore) {
    TempDir dir;
    writeFile(dir.file("c.conf"), "k=v\n");
    ConfigParser config;
    ASSERT_TRUE(config.loadConfig(dir.file("c.conf")));
    EXPECT_FALSE(config.loadConfig(dir.file("missing.conf")));
    EXPECT_EQ(config.get("k", ""), "v");
}

TEST(ConfigParser, RecordsUnknownKeysWithTheirLines) {
    TempDir dir;
    writeFile(dir.file("c.conf"),
              "api_url=h\n# check_intervall=1\ncheck_intervall=5\nno equals\nauth-token=\n"
              "api_url=again\n=x\n");
    ConfigParser config;
    ASSERT_TRUE(config.loadConfig(dir.file("c.conf")));
    using Entry = std::pair<std::string, int>;
    EXPECT_EQ(config.unknownKeys(),
              (std::vector<Entry>{{"check_intervall", 3}, {"auth-token", 5}, {"", 7}}));
    // The lenient reading itself is unchanged: the unknown keys are stored as before.
    EXPECT_EQ(config.get("check_intervall", ""), "5");
    EXPECT_EQ(config.get("api_url", ""), "again");
}

// Ties the key table to its lookup functions, then pins the names and a few defaults that must not
// change unnoticed.
TEST(ConfigKeys, EveryKeyOnceWithItsMeaningAndDefault) {
    std::set<std::string> names;
    for (const ConfigKey& key : configKeys()) {
        // insert reports false in second when the name is already in the set, which is how a key
        // listed twice is caught.
        EXPECT_TRUE(names.insert(key.name).second) << key.name;
        EXPECT_GT(std::string(key.meaning).size(), 5u) << key.name;
        // Compares addresses, not contents: the lookup must hand out the entry of the very table
        // that configKeys() gives, so neither may return copies.
        EXPECT_EQ(findConfigKey(key.name), &key);
    }
    // Works in one direction: removing or renaming one of these keys fails, while a newly added
    // key passes without being listed.
    for (const char* name :
         {"api_url", "auth_token", "log_file", "check_interval", "splay", "command_timeout",
          "max_response_size", "ca_file", "managed_paths", "allowed_commands", "status_file",
          "metrics_file", "backup_dir", "backup_keep", "backup_max_size"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    // Defaults are kept as text, in the form a file would hold, hence "30" and not a number.
    EXPECT_EQ(configDefault("log_file"), "/var/log/kestro-agent.log");
    EXPECT_EQ(configDefault("status_file"), "/run/kestro-agent/status.json");
    EXPECT_EQ(configDefault("check_interval"), "30");
    EXPECT_EQ(findConfigKey("nope"), nullptr);
}

// Case, a dash for an underscore, a missing or doubled letter and two swapped letters still find
// the key. An empty result means that nothing is near enough: "interval" is a part of
// check_interval but lacks six characters of it.
TEST(ConfigKeys, NearestKnownKey) {
    static const struct {
        const char* typed;
        const char* nearest;
    } cases[] = {
        {"check_intervall", "check_interval"},
        {"auth-token", "auth_token"},
        {"AUTH_TOKEN", "auth_token"},
        {"logfile", "log_file"},
        {"api-url", "api_url"},
        {"comand_timeout", "command_timeout"},
        {"spaly", "splay"},
        {"interval", ""},
        {"colour", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nearestConfigKey(c.typed), c.nearest) << c.typed;
}

// The whole text has to be the number: an optional sign, then decimal digits, with no blanks,
// unit, hex prefix or exponent. Being out of range is refused, never clamped.
TEST(ParsePlainInteger, DigitsOnlyWithinRange) {
    static const struct {
        const char* text;
        // Both bounds are included, as "0" with the range 0 to 0 shows. 2147483648 fails just
        // because of the bound in its row, whereas 9223372036854775808 does not fit a long long at
        // all and has to be caught during conversion.
        long long min, max;
        bool ok;
        long long value;
    } cases[] = {
        {"300", 0, 1000, true, 300},
        {"-5", -10, 10, true, -5},
        {"+7", 0, 10, true, 7},
        {"0", 0, 0, true, 0},
        {"5m", 0, 1000, false, 0},
        {"abc", 0, 1000, false, 0},
        {" 5", 0, 1000, false, 0},
        {"5 ", 0, 1000, false, 0},
        {"", 0, 1000, false, 0},
        {"-", -10, 10, false, 0},
        {"0x10", 0, 1000, false, 0},
        {"1e3", 0, 10000, false, 0},
        {"-1", 0, 10, false, 0},
        {"2147483647", INT32_MIN, INT32_MAX, true, 2147483647},
        {"2147483648", INT32_MIN, INT32_MAX, false, 0},
        {"9223372036854775807", 0, LLONG_MAX, true, LLONG_MAX},
        {"9223372036854775808", 0, LLONG_MAX, false, 0},
        {"-9223372036854775808", LLONG_MIN, 0, true, LLONG_MIN},
        {"99999999999999999999999", 0, LLONG_MAX, false, 0},
    };
    for (const auto& c : cases) {
        long long value = 0;
        EXPECT_EQ(parsePlainInteger(c.text, c.min, c.max, value), c.ok) << c.text;
        // After a refusal the output is not compared, so these tests give callers no promise about
        // what it then holds.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

namespace {

// The problems of a file as --check-config prints them, with the temporary directory's path
// replaced by "DIR".
std::vector<std::string> problemsOf(const TempDir& dir, const std::string& path) {
    // Lines keep the order in which checkConfigFile gives the problems, so the tests below fix
    // that order as well as the wording.
    std::vector<std::string> lines;
    for (const ConfigProblem& problem : checkConfigFile(path)) {
        std::string line = formatConfigProblem(path, problem);
        // A message can name the directory more than once, in the file's own path and in a value,
        // so the search repeats until none is left. Without this the expected texts could not be
        // constant, as the directory differs between runs.
        for (size_t at; (at = line.find(dir.path())) != std::string::npos;) {
            line.replace(at, dir.path().size(), "DIR");
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST(CheckConfigFile, EachMistakeOnItsLine) {
    const std::string good = "api_url=manage.example.com\nauth_token=t0k\n";
    static const struct {
        const char* text;  // appended to a good configuration (two lines)
        std::vector<std::string> problems;
    } cases[] = {
        {"", {}},
        {"# a comment\n\n   \t\nlog_file=DIR/agent.log\ncheck_interval=-5\nsplay=0\n", {}},
        {"command_timeout=300\nbackup_keep=10\nmax_response_size=1048576\n", {}},
        {"status_file=DIR/new-dir/status.json\nmetrics_file=DIR/k.prom\n", {}},
        {"api_url=https://manage.example.com:8443/api\n",
         {"DIR/c.conf:3: warning: repeated key 'api_url' (first on line 1); the last one counts",
          "DIR/c.conf:3: api_url 'https://manage.example.com:8443/api': must be a host name "
          "only, but holds a scheme, a port and a path"}},
        {"#\napi_url=manage.example.com      # host name only: no https://, no port, no path\n",
         {"DIR/c.conf:4: warning: repeated key 'api_url' (first on line 1); the last one counts",
          "DIR/c.conf:4: api_url 'manage.example.com      # host name only: no https://, no "
          "port, no path': must be a host name only, but holds a blank and a '#' (a comment "
          "needs a line of its own)"}},
        {"check_interval=5m\n",
         {"DIR/c.conf:3: check_interval '5m': not a plain number of seconds (digits only, as "
          "in 300)"}},
        {"command_timeout=abc\n",
         {"DIR/c.conf:3: command_timeout 'abc': not a plain number of seconds (digits only, as "
          "in 300)"}},
        {"splay=-3\n", {"DIR/c.conf:3: splay '-3': must not be negative"}},
        {"check_interval=99999999999\n",
         {"DIR/c.conf:3: check_interval '99999999999': out of range (-2147483648 to "
          "2147483647)"}},
        {"backup_keep=ten\n",
         {"DIR/c.conf:3: backup_keep 'ten': not a plain number (digits only, as in 300)"}},
        {"check_intervall=60\n",
         {"DIR/c.conf:3: warning: unknown key 'check_intervall'; did you mean 'check_interval' "
          "(seconds "
          "between the end of one check cycle and the start of the next)?"}},
        {"auth-token=x\n",
         {"DIR/c.conf:3: warning: unknown key 'auth-token'; did you mean 'auth_token' (the agent's "
          "credential, sent as Token)?"}},
        {"colour=blue\n", {"DIR/c.conf:3: warning: unknown key 'colour'"}},
        {"\x1b[31m=1\n", {"DIR/c.conf:3: warning: unknown key '\\x1b[31m'"}},
        {"=value\n", {"DIR/c.conf:3: warning: no key before '='"}},
        {"t0k-on-a-line-of-its-own\n",
         {"DIR/c.conf:3: warning: neither a comment nor key=value (no '=')"}},
        {"check_interval=10\ncheck_interval=20\n",
         {"DIR/c.conf:4: warning: repeated key 'check_interval' (first on line 3); the last one "
          "counts"}},
        {"log_file=/nonexistent/dir/k.log\n",
         {"DIR/c.conf:3: log_file '/nonexistent/dir/k.log': directory /nonexistent/dir does "
          "not exist"}},
        {"log_file=DIR\n", {"DIR/c.conf:3: log_file 'DIR': is a directory"}},
        {"log_file=DIR/c.conf/k.log\n",
         {"DIR/c.conf:3: log_file 'DIR/c.conf/k.log': DIR/c.conf is not a directory"}},
        {"metrics_file=/nonexistent/k.prom\n",
         {"DIR/c.conf:3: metrics_file '/nonexistent/k.prom': directory /nonexistent does not "
          "exist"}},
        {"status_file=DIR/a/b/status.json\n",
         {"DIR/c.conf:3: status_file 'DIR/a/b/status.json': directory DIR/a does not exist"}},
        {"ca_file=DIR/missing.pem\n",
         {"DIR/c.conf:3: ca_file 'DIR/missing.pem': cannot be read: No such file or "
          "directory"}},
        {"api_url=\nauth_token=\n",
         {"DIR/c.conf:3: warning: repeated key 'api_url' (first on line 1); the last one counts",
          "DIR/c.conf:4: warning: repeated key 'auth_token' (first on line 2); the last one counts",
          "DIR/c.conf: api_url is not set", "DIR/c.conf: auth_token is not set"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string text = good + c.text;
        for (size_t at; (at = text.find("DIR")) != std::string::npos;) {
            text.replace(at, 3, dir.path());
        }
        writeFile(dir.file("c.conf"), text);
        chmod(dir.file("c.conf").c_str(), 0600);
        EXPECT_EQ(problemsOf(dir, dir.file("c.conf")), c.problems)
            << "input: " << testing::PrintToString(std::string(c.text));
    }
}

TEST(CheckConfigFile, TheFileItself) {
    TempDir dir;
    std::string path = dir.file("c.conf");
    writeFile(path, "api_url=h\nauth_token=secret\n");
    static const struct {
        mode_t mode;
        gid_t group;
        bool flagged;
    } cases[] = {
        {0600, 0, false}, {0640, 0, false}, {0640, 4, true}, {0604, 0, true}, {0644, 0, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), 0, c.group), 0);
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        std::vector<std::string> expected;
        if (c.flagged) {
            expected.push_back(
                "DIR/c.conf: warning: holds auth_token but others can read it (mode " +
                std::string(mode) + "); chmod 600 DIR/c.conf");
        }
        EXPECT_EQ(problemsOf(dir, path), expected) << mode << " group " << c.group;
    }
    // Without a token there is nothing to protect (it is then reported as not set).
    writeFile(path, "api_url=h\n");
    chmod(path.c_str(), 0644);
    EXPECT_EQ(problemsOf(dir, path), std::vector<std::string>{"DIR/c.conf: auth_token is not set"});

    EXPECT_EQ(problemsOf(dir, dir.path()),
              std::vector<std::string>{"Refusing config file DIR: not a regular file"});
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(problemsOf(dir, dir.file("fifo")),
              std::vector<std::string>{"Refusing config file DIR/fifo: not a regular file"})
        << "and it returns: a FIFO is not read";
    EXPECT_EQ(
        problemsOf(dir, dir.file("none.conf")),
        std::vector<std::string>{"DIR/none.conf: cannot be opened: No such file or directory"});
}
