/*
 * Compares JSON reading with nlohmann::json as the yardstick: the same text must give the same
 * value or the same error, except that nesting stops at 512 levels. parseJsonDocument is called
 * directly and set against json::parse, while the streaming tests call outcome with both values of
 * its flag and require equal results. Small builders make texts of an exact depth, so both groups
 * can probe either side of the limit. The last test repeats the streaming comparison on the files
 * of the fuzz corpus.
 */
#include "json_limits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fuzz/json_stream_reference.h"

using nlohmann::json;

namespace {

std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost value is a plain 1, which adds no level: objects(2) is {"k":{"k":1}}.
std::string objects(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"k\":";
    return text + "1" + std::string(depth, '}');
}

// depth - 2 arrays around an object holding an array.
std::string mixed(size_t depth) {
    // Needs a depth of at least 2, because the unsigned subtraction would wrap below that.
    // mixed(3) gives [{"a":[]}].
    return std::string(depth - 2, '[') + "{\"a\":[]}" + std::string(depth - 2, ']');
}

}  // namespace

TEST(ParseJsonDocument, RefusesNestingDeeperThan512Levels) {
    static const struct {
        const char* shape;
        std::string (*make)(size_t);
    } shapes[] = {{"arrays", arrays}, {"objects", objects}, {"mixed", mixed}};
    for (const auto& shape : shapes) {
        for (size_t depth : {3u, 512u}) {
            const std::string text = shape.make(depth);
            EXPECT_EQ(parseJsonDocument(text), json::parse(text)) << shape.shape << " " << depth;
        }
        for (size_t depth : {513u, 100000u}) {
            try {
                parseJsonDocument(shape.make(depth));
                ADD_FAILURE() << shape.shape << " " << depth << " parsed";
            } catch (const std::runtime_error& e) {
                // A parse error from the library is not a std::runtime_error, so it would escape
                // this catch and fail the test instead of passing as a depth refusal.
                EXPECT_STREQ(e.what(), "nested deeper than 512 levels") << shape.shape;
            }
        }
    }
    // Levels close again: many siblings of depth 512 are fine, and brackets inside strings
    // are no levels at all.
    const std::string siblings = "[" + arrays(511) + "," + arrays(511) + "]";
    // The outer bracket plus 511 makes exactly 512. A counter that only went up would reach 1023
    // here and refuse the text.
    EXPECT_EQ(parseJsonDocument(siblings), json::parse(siblings));
    // The string holds 1001 opening brackets, yet the real depth is 1.
    const std::string quoted = "[\"" + std::string(1000, '[') + "{\"]";
    EXPECT_EQ(parseJsonDocument(quoted), json::parse(quoted));
}

TEST(ParseJsonDocument, OtherwiseParsesAndFailsAsTheLibraryDoes) {
    static const char* const texts[] = {
        "{\"a\": [1, 2.5, -3, true, null, \"s\\u00e9\"]}",
        " 12 ",
        "18446744073709551615",
        "",
        "{} {}",
        "{\"a\": 1} // comment",
        "{\"a\": \"\xff\"}",
        "[1, 2",
        "<html>\n",
    };
    for (const char* text : texts) {
        std::string expected;
        try {
            expected = json::parse(text).dump();
        } catch (const json::exception& e) {
            // Errors become text too, so one comparison covers both results and the library's
            // message must match word for word.
            expected = std::string("error: ") + e.what();
        }
        std::string got;
        try {
            got = parseJsonDocument(text).dump();
        } catch (const json::exception& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, expected) << text;
    }
}

using json_reference::outcome;

TEST(StreamJsonDocument, ReadsAndRefusesExactlyAsTheLibrary) {
    // Several numbers sit on a limit: 18446744073709551615 is the largest unsigned 64-bit value
    // and the next entry is one more, while -9223372036854775808 is the smallest signed one. 1e400
    // is too large for a double, and 1e-400 too small.
    static const char* const texts[] = {
        // numbers
        "0",
        "-0",
        "1.5",
        "-0.0",
        "1e5",
        "1E+5",
        "2e-3",
        "1e400",
        "-1e400",
        "1e-400",
        "01",
        "1.",
        "-",
        "+1",
        ".5",
        "1e",
        "1e+",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "[1,2.0,-3]",
        "1x",
        "0x10",
        "Infinity",
        "NaN",
        // strings
        "\"\"",
        "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
        "\"\\u00e9\\u20AC\"",
        "\"\\ud83d\\ude00\"",
        "\"\\ud83d\"",
        "\"\\ude00\"",
        "\"\\ud83dx\"",
        "\"\\ud83d\\u0041\"",
        "\"\\u12\"",
        "\"\\u12g4\"",
        "\"\\x\"",
        "\"\\u0000\"",
        "\"a\tb\"",
        "\"a\nb\"",
        "\"\x7f\"",
        "\"caf\xc3\xa9\"",
        "\"\xe2\x82\xac\"",
        "\"\xf0\x9f\x98\x80\"",
        "\"\xc0\x80\"",
        "\"\xc3\"",
        "\"\xe0\x80\x80\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"",
        "\"\xff\"",
        "\"open",
        "\"a\\",
        // literals and structure
        "true",
        "false",
        "null",
        "tru",
        "nul",
        "trueX",
        "True",
        "[]",
        "{}",
        " [ ] ",
        "\t\r\n{}\n",
        "[1,]",
        "[,1]",
        "{\"a\" 1}",
        "{,}",
        "{\"a\":1,}",
        "{\"a\":}",
        "{1:2}",
        "[1 2]",
        "[1]]",
        "{\"a\":1}}",
        "{\"a\":{\"b\":[{},[]]},\"a\":2}",
        "",
        " ",
        "{} {}",
        "{} x",
        "[",
        "{",
        "{\"a\"",
        "{\"a\":",
        "\xEF\xBB\xBF{}",
        "\xEF\xBB{}",
        " \xEF\xBB\xBF{}",
        "/* c */ {}",
    };
    for (const char* text : texts) {
        EXPECT_EQ(outcome(text, true), outcome(text, false)) << text;
    }
    // A zero byte ends the input after the document, and is an error anywhere else.
    for (const std::string& text :
         {std::string("{}\0x", 4), std::string("\"a\" \0{", 6), std::string("[\0]", 3),
          std::string("\"a\0\"", 4), std::string("\0", 1)}) {
        // The explicit lengths above keep the zero bytes in the text; building from a bare literal
        // would stop at the first one.
        EXPECT_EQ(outcome(text, true), outcome(text, false)) << text;
    }
    // Depth: the same refusal, at 513 levels of either kind, and none at 512.
    for (size_t depth : {512u, 513u}) {
        for (const std::string& text : {arrays(depth), objects(depth), mixed(depth)}) {
            EXPECT_EQ(outcome(text, true), outcome(text, false)) << depth;
        }
    }
    // An error after a deep legal part, and a deep part after an error.
    EXPECT_EQ(outcome(arrays(512) + "x", true), outcome(arrays(512) + "x", false));
    // This text has two faults, the x at its second byte and nesting past 512 after it, and both
    // sides must report the same one.
    EXPECT_EQ(outcome("[x" + arrays(600), true), outcome("[x" + arrays(600), false));
}

TEST(StreamJsonDocument, ReadsTheFuzzCorpusAsTheLibrary) {
    namespace fs = std::filesystem;
    const fs::path corpus = fs::path(KESTRO_SOURCE_DIR) / "fuzz" / "corpus";
    size_t read = 0;
    // A missing corpus directory makes the iterator throw, which fails the test.
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps line endings and other bytes as they are on disk.
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fuzz targets take the first byte as a flag.
        if (!text.empty()) text.erase(0, 1);
        EXPECT_EQ(outcome(text, true), outcome(text, false)) << entry.path();
        ++read;
    }
    // Without this, an empty corpus would pass with nothing compared.
    EXPECT_GT(read, 0u);
}
