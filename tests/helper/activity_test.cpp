// Text helpers behind the activity log and the record reader.
#include <gtest/gtest.h>

#include "helper/activity.h"
#include "common/utf8.h"

namespace kf::helper {
namespace {

// The limit counts characters, and asking for more than the text holds returns all of it.
TEST(TextUtil, Utf8Prefix) {
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    EXPECT_EQ(utf8_prefix("abc", 10), "abc");
    EXPECT_EQ(utf8_prefix("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_prefix("\xC3\xA9\xE2\x82\xAC", 1), "\xC3\xA9");  // never cuts inside a character
    EXPECT_EQ(utf8_prefix("", 5), "");
}

TEST(TextUtil, ValidUtf8) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The invalid cases cover a cut lead, an overlong form, a surrogate, a value above range, a
    // byte that never appears in UTF-8, and a cut three-byte sequence. The embedded NUL is valid,
    // so validation uses the full length and not a C string.
    const std::vector<Case> cases = {
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},
        {"\xC0\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xFF", false},
        {"\xE2\x82", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

TEST(TextUtil, Flatten) {
    // Tab, CR, LF and DEL each become one space. The literal is split so \x7f is not read together
    // with the following 'e' as a longer hex escape.
    EXPECT_EQ(log_text_flatten("a\nb\tc\rd\x7f"
                               "e"),
              "a b c d e");
    // Multi-byte characters and ordinary spaces pass through unchanged.
    EXPECT_EQ(log_text_flatten("caf\xC3\xA9 ok"), "caf\xC3\xA9 ok");
}

}  // namespace
}  // namespace kf::helper
