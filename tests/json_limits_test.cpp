#include "json_limits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace {

std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"k\":";
    return text + "1" + std::string(depth, '}');
}

// depth - 2 arrays around an object holding an array.
std::string mixed(size_t depth) {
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
                EXPECT_STREQ(e.what(), "nested deeper than 512 levels") << shape.shape;
            }
        }
    }
    // Levels close again: many siblings of depth 512 are fine, and brackets inside strings
    // are no levels at all.
    const std::string siblings = "[" + arrays(511) + "," + arrays(511) + "]";
    EXPECT_EQ(parseJsonDocument(siblings), json::parse(siblings));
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
