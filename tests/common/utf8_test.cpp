/*
 * Checks the UTF-8 helpers against fixed byte strings. A table of well-formed and ill-formed
 * inputs is run through repair, validation, a decode-then-encode round trip and scalar counting,
 * and all four must agree on each input. Smaller tests cover stepping one scalar at a time,
 * encoding values that have no UTF-8 form, prefixes counted in characters, and trimming white
 * space.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace kf {
namespace {

// Each expected output joins one R per replaced subpart, so the number of R in an expectation is
// the number of faults the decoder must find.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD as UTF-8

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD; bytes that can never
// begin or continue a sequence count one each.
TEST(Utf8, IllFormedInputBecomesOneReplacementPerMaximalSubpart) {
    // When `expected` equals `bytes` the input is well-formed. The validity check below takes its
    // expectation from that equality, so the table needs no separate flag.
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"ASCII", "plain", "plain"},
        {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a NUL byte is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"the highest scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"the last value before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"a sequence cut short before ASCII", "a\xE2\x82z", "a" + R + "z"},
        {"a sequence cut short at the end", "\xF0\x9F\x98", R},
        {"a lone continuation byte", "\x80", R},
        {"continuation bytes one each", "\x80\xBF", R + R},
        {"a Latin-1 byte", "caf\xE9", "caf" + R},
        {"overlong two bytes: C0 never starts one", "\xC0\xAF", R + R},
        {"overlong three bytes: E0 80 ends at the second byte", "\xE0\x80\xAF", R + R + R},
        {"overlong four bytes", "\xF0\x80\x80", R + R + R},
        {"a surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF after F4", "\xF4\x90\x80\x80", R + R + R + R},
        {"F5 and above never start one", "\xF5\x80\x80\x80", R + R + R + R},
        {"FE and FF", "\xFE\xFF", R + R},
        {"a valid lead after a cut one starts afresh", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
        // The example the Unicode standard gives for this practice (its table 3-8).
        {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        // Long ASCII runs around the faults are read a word at a time.
        {"faults between long ASCII runs", "0123456789abcdef\xFFghijklmnop\xC3\xA9",
         "0123456789abcdef" + R + "ghijklmnop\xC3\xA9"},
        {"a cut sequence after eight ASCII bytes", "abcdefgh\xE2\x82", "abcdefgh" + R},
    };
    // The four checks must agree on every case. For example, the overlong E0 80 AF repairs to
    // three R, the round trip gives the same three R, validity is false, and count_scalars must
    // return 3, because each R decodes to exactly one scalar.
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.bytes), c.expected) << c.name;
        EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.expected) << c.name;
        EXPECT_EQ(encode_utf8(decode_utf8(c.bytes)), c.expected) << c.name;
        EXPECT_EQ(count_scalars(c.bytes), decode_utf8(c.expected).size()) << c.name;
    }
}

TEST(Utf8, DecodesScalarValuesAndWalksPastEachFault) {
    EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
    std::string bytes = "\xE2\x82z";
    std::size_t i = 0;
    // The cut three-byte lead yields one replacement and moves i past only its two bytes. The next
    // call therefore starts at 'z' instead of swallowing it.
    EXPECT_EQ(next_scalar(bytes, i), kReplacementCharacter);
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(next_scalar(bytes, i), U'z');
    EXPECT_EQ(i, 3u);
    // The result is a byte length: 'o', 'k' and the two-byte character make 4, and the cut
    // sequence after them is left out.
    EXPECT_EQ(valid_utf8_prefix("ok\xC3\xA9\xE2\x82"), 4u);
}

TEST(Utf8, EncodingWritesSurrogatesAndOutOfRangeValuesAsReplacement) {
    // 0xD800 is a surrogate and 0x110000 is one past the highest scalar, so each becomes R.
    // 0x10FFFF still encodes as the four bytes seen in the highest-scalar case above.
    EXPECT_EQ(encode_utf8(std::u32string{U'a', 0xD800, 0x110000, 0x10FFFF}), "a" + R + R + "\xF4\x8F\xBF\xBF");
}

TEST(Utf8, PrefixCountsCharactersAndNeverCutsOne) {
    // `max` counts characters, not bytes. In the second case three characters span 2 + 3 + 4 = 9
    // bytes, and only the trailing z is dropped.
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"abc", 2, "ab"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC3\xA9\xE2\x82\xAC", 1, "\xC3\xA9"},
        {"", 5, ""},
        {"abc", 0, ""},
        // A cut sequence is one character, kept as its bytes.
        {"\xE2\x82zy", 2, "\xE2\x82z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"  code \t\n", "code"},
        {"\xC2\xA0"
         "code\xE3\x80\x80",
         "code"},  // no-break and ideographic space
        {"\xE2\x80\x8B"
         "code",
         "\xE2\x80\x8B"
         "code"},  // a zero-width space is not white space
        {"a b", "a b"},
        {" \xC2\x85 ", ""},
        {" \xFF ", R},
        {"", ""},
    };
    // Trimming works on characters, and invalid bytes are repaired rather than stripped, so the
    // lone FF between spaces comes back as R. The two-byte sequence between spaces in the case
    // before it counts as white space, so that input trims to nothing.
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kf
