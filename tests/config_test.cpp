#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/harness.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

std::string findIn(const std::vector<std::string>& words, bool& debug) {
    std::vector<char*> argv;
    static char program[] = "kestro-agent";
    argv.push_back(program);
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    return findConfigFile(static_cast<int>(argv.size()), argv.data(), debug);
}

// Runs body with the working directory set to dir.
template <typename F>
void inDirectory(const std::string& dir, F body) {
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace

TEST(FindConfigFile, CommandLineScan) {
    static const struct {
        std::vector<std::string> words;
        bool localFile;  // kestro-agent.conf exists in the working directory
        std::string path;
        bool debug;
    } cases[] = {
        {{"-d", "-c", "/x.conf"}, false, "/x.conf", true},
        {{"-c", "/x.conf", "-d"}, false, "/x.conf", false},
        {{"--debug", "--config", "a b"}, false, "a b", true},
        {{"-c", "-d"}, false, "-d", false},
        {{"-c"}, false, "/etc/kestro-agent.conf", false},
        {{"-c"}, true, "kestro-agent.conf", false},
        {{}, true, "kestro-agent.conf", false},
        {{"-d"}, false, "/etc/kestro-agent.conf", true},
        {{"-dc", "x", "-D", "--debug=1"}, false, "/etc/kestro-agent.conf", false},
        {{"block", "1.2.3.4", "x", "-d", "-c", "/y", "-c", "/z"}, false, "/y", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.localFile) writeFile(dir.file("kestro-agent.conf"), "");
        inDirectory(dir.path(), [&] {
            bool debug = false;
            EXPECT_EQ(findIn(c.words, debug), c.path) << testing::PrintToString(c.words);
            EXPECT_EQ(debug, c.debug) << testing::PrintToString(c.words);
        });
    }
}

TEST(FindConfigFile, NeverClearsAFlagAlreadySet) {
    bool debug = true;
    findIn({"-c", "/x"}, debug);
    EXPECT_TRUE(debug);
}

TEST(ConfigParser, LineSyntax) {
    static const struct {
        const char* text;
        const char* key;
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
        EXPECT_EQ(config.get(c.key, "<default>"), c.expected ? c.expected : "<default>")
            << "input: " << testing::PrintToString(std::string(c.text));
    }
}

TEST(ConfigParser, EmptyOrCommentOnlyFileGivesDefaults) {
    for (const char* text : {"", "# only\n#comments\n\n   \n"}) {
        TempDir dir;
        writeFile(dir.file("c.conf"), text);
        ConfigParser config;
        EXPECT_TRUE(config.loadConfig(dir.file("c.conf")));
        EXPECT_EQ(config.get("api_url", "dflt"), "dflt");
    }
}

TEST(ConfigParser, UnopenableFileReturnsFalseAndKeepsStore) {
    TempDir dir;
    writeFile(dir.file("c.conf"), "k=v\n");
    ConfigParser config;
    ASSERT_TRUE(config.loadConfig(dir.file("c.conf")));
    EXPECT_FALSE(config.loadConfig(dir.file("missing.conf")));
    EXPECT_EQ(config.get("k", ""), "v");
}
