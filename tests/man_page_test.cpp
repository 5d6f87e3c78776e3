#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/harness.h"

using namespace testing_support;

namespace {

// Every byte below 0x20 but tab and line feed, as "line L, column C: 0xNN"; troff reads such a
// byte as a character it cannot print, and whether it warns depends on the locale it runs in.
std::string controlBytesIn(const std::string& text) {
    std::string found;
    int line = 1;
    int column = 1;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n') {
            char where[64];
            std::snprintf(where, sizeof where, "line %d, column %d: 0x%02x\n", line, column, byte);
            found += where;
        }
        if (byte == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return found;
}

TEST(ManPage, HoldsNoControlBytes) {
    const std::string page = readFile(std::string(KESTRO_SOURCE_DIR) + "/packaging/kestro-agent.8");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(controlBytesIn(page), "") << "packaging/kestro-agent.8";
}

TEST(ManPage, TheCheckFindsEveryControlByte) {
    // What slipped into the page before: a form feed where \fI was meant; and the rest of the
    // range, with tab and line feed, which the page may hold.
    EXPECT_EQ(controlBytesIn(".B a\n\x0cI b\n"), "line 2, column 1: 0x0c\n");
    EXPECT_EQ(controlBytesIn(std::string("a\0b", 3)), "line 1, column 2: 0x00\n");
    EXPECT_EQ(controlBytesIn("a\rb\x1f\x7f\t\n"),
              "line 1, column 2: 0x0d\nline 1, column 4: 0x1f\n");
    EXPECT_EQ(controlBytesIn("\tx\ny \xc3\xa9\n"), "");
}

}  // namespace
