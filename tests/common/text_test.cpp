/*
 * Tests the ASCII text helpers. Both trims strip only space, tab, line feed, vertical tab, form
 * feed and carriage return, and the view version points into its input. lower_ascii and
 * iequals_ascii act only on A to Z. split_lines breaks on line feeds, drops one carriage return
 * just before each, and makes no empty last line after a final break.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace kf {
namespace {

using namespace std::string_literals;

TEST(AsciiText, TrimRemovesOnlyTheSixAsciiSpaces) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {" \t a b \r\n", "a b"},
        {"\va\f", "a"},
        // No-break space (U+00A0), NEL (U+0085) and NUL are not ASCII white space.
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {"\xC2\x85x", "\xC2\x85x"},
        {"\0x\0"s, "\0x\0"s},
    };
    for (const auto& c : cases) {
        // Both trims must give the same text for every case.
        EXPECT_EQ(trim_ascii(c.in), c.want) << c.in;
        EXPECT_EQ(trim_ascii_view(c.in), c.want) << c.in;
    }
}

TEST(AsciiText, TrimViewPointsIntoItsInput) {
    const std::string text = "  word  ";
    auto v = trim_ascii_view(text);
    // The view starts 2 bytes in, after the leading spaces, and covers the 4 letters without
    // copying them.
    EXPECT_EQ(v.data(), text.data() + 2);
    EXPECT_EQ(v.size(), 4u);
}

TEST(AsciiText, LowerAndCompareTouchOnlyAsciiLetters) {
    // The characters '@', '[', '`' and '{' sit just outside the letter ranges, so a range check
    // that is off by one would change them.
    EXPECT_EQ(lower_ascii("AZaz09@[`{"), "azaz09@[`{");
    EXPECT_EQ(lower_ascii("\xC3\x84Hello\xC4\xB0"), "\xC3\x84hello\xC4\xB0");  // Ä and İ untouched
    EXPECT_EQ(lower_ascii('Q'), 'q');
    EXPECT_EQ(lower_ascii('\xC3'), '\xC3');

    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // The pairs "@" and "`", and "[" and "{", differ only by the 0x20 bit that separates upper
    // from lower case letters. They catch a compare that folds case by that bit alone.
    const Case cases[] = {{"Connected", "connected", true}, {"PUBLIC", "public", true}, {"", "", true},
                          {"public", "publi", false},       {"@", "`", false},          {"[", "{", false},
                          {"\xC3\x84", "\xC3\xA4", false}};
    for (const auto& c : cases) EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AsciiText, SplitLinesEndsTheLastLineAtAFinalBreak) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), Lines{});
    EXPECT_EQ(split_lines("a"), (Lines{"a"}));
    EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
    EXPECT_EQ(split_lines("a\r\nb\r\n"), (Lines{"a", "b"}));
    // Leading empty lines are kept: "\n\nb" gives "", "" and "b".
    EXPECT_EQ(split_lines("\n\nb"), (Lines{"", "", "b"}));
    // Only the final break ends without a line, so "a\n\n" gives "a" and one empty line.
    EXPECT_EQ(split_lines("a\n\n"), (Lines{"a", ""}));
    // Only a carriage return right before the line feed is dropped.
    EXPECT_EQ(split_lines("a\rb\r\r\n"), (Lines{"a\rb\r"}));
}

}  // namespace
}  // namespace kf
