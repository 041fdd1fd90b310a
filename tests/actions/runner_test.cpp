#include "actions/runner.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "support/program_results.h"

namespace kf::actions {
namespace {

TEST(OutputTail, Table) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    } cases[] = {
        {"hello world", 5, "world"},
        {"hello world", 11, "hello world"},
        {"hello world", 100, "hello world"},
        {"  \t\r\n \x01\x7f  ", 10, ""},
        {"", 5, ""},
        {"a\r\nb\tc", 10, "a\nbc"},                       // CR and tab removed, not replaced
        {"line one\nline two\n", 8, "line two"},          // the final line feed is trimmed
        {"caf\xC3\xA9", 1, "\xC3\xA9"},                   // é counts once
        {"\xC2\xA0 padded \xE3\x80\x80", 20, "padded"},   // NBSP and ideographic space are white space
        {"x\xC2\x85y", 5, "xy"},                          // U+0085 is a control character
        {"x\xC2\x9Fy", 5, "xy"},                          // so is U+009F
        {"end \xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},  // four bytes, one character
        {"bad \xFF byte", 6, "\xEF\xBF\xBD byte"},        // invalid bytes count as U+FFFD
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(output_tail(c.text, c.n), c.expected) << c.text << " / " << c.n;
}

TEST(DecodeUtf8Lossy, Table) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"caf\xE9", "caf" + r},               // a Latin-1 byte
        {"\x80", r},                          // lone continuation byte
        {"\xC0\xAF", r + r},                  // overlong form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xE2\x82", r},                      // cut sequence at the end
        {"\xE2\x82x", r + "x"},               // cut sequence, then ASCII
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        // Long plain runs around the faults, read a word at a time.
        {"0123456789abcdef\xFFghijklmnop\xC3\xA9", "0123456789abcdef" + r + "ghijklmnop\xC3\xA9"},
        {"abcdefg\xE2\x82\xACxyz12345678", "abcdefg\xE2\x82\xACxyz12345678"},
        {"abcdefgh\xE2\x82", "abcdefgh" + r},
    };
    for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.bytes), c.expected);
}

TEST(StripBom, RemovesOneLeadingMarkOnly) {
    EXPECT_EQ(strip_bom("\xEF\xBB\xBF{}"), "{}");
    EXPECT_EQ(strip_bom("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
    EXPECT_EQ(strip_bom("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
    EXPECT_EQ(strip_bom(""), "");
}

using kf::testing::exited;

TEST(ReadScriptJson, Table) {
    const std::string lead = "Could not list things.";
    const std::string exit_sentence = "Could not list things (exit).";
    struct Case {
        ProgramResult result;
        bool ok;
        std::string error;
        json value;
    } cases[] = {
        {fail("Could not start powershell.exe: No such file or directory"), false,
         "Could not start powershell.exe: No such file or directory", nullptr},
        {fail("It took too long and was stopped."), false, "It took too long and was stopped.", nullptr},
        {exited(1, "{}", ""), false, exit_sentence + " ", nullptr},  // empty error output: trailing space
        {exited(1, "{}", "\r\nAccess denied.\r\n"), false, exit_sentence + " Access denied.", nullptr},
        {exited(-1, "", std::string(300, 'e') + "TAIL"), false, exit_sentence + " " + std::string(196, 'e') + "TAIL",
         nullptr},
        {exited(0, "not json"), false, lead, nullptr},
        {exited(0, ""), false, lead, nullptr},
        {exited(0, "{\"a\":1} trailing"), false, lead, nullptr},
        {exited(0, " \r\n{\"a\":1}\r\n"), true, "", json{{"a", 1}}},
        {exited(0, "\xEF\xBB\xBF[1,2]\r\n"), true, "", json::array({1, 2})},
    };
    for (const auto& c : cases) {
        auto got = read_script_json(c.result, lead, exit_sentence);
        EXPECT_EQ(got.ok(), c.ok) << c.error;
        EXPECT_EQ(got.error(), c.error);
        if (c.ok) {
            EXPECT_EQ(*got, c.value);
        }
    }
}

}  // namespace
}  // namespace kf::actions
