/*
 * Applies ICU's Unicode rules to UTF-8 text. The letter-or-number test works on one code point at
 * a time. The search and split functions first decode the text to UTF-32 and then apply that test
 * or the white-space test. Lower-casing goes through an ICU string and back to UTF-8.
 */
#include "notes/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace kf::notes {

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // Alphabetic covers the letters; numbers without that property are caught by the general
    // category below.
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(cp)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}

bool has_alphanumeric(std::string_view utf8) {
    for (char32_t c : decode_utf8(utf8))
        if (is_alphanumeric(c)) return true;
    return false;
}

std::string to_lower_full(std::string_view utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps the mapping language-neutral, so no language-specific rule, such as
    // Turkish dotted I, applies.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<std::string> split_white_space(std::string_view utf8) {
    std::vector<std::string> parts;
    const std::u32string t = decode_utf8(utf8);
    size_t i = 0;
    // Each pass skips white space and then takes one run. A pass that finds only trailing white
    // space makes an empty run, which is not kept, so "  a b " gives "a" and "b".
    while (i < t.size()) {
        while (i < t.size() && is_white_space(t[i])) ++i;
        size_t start = i;
        while (i < t.size() && !is_white_space(t[i])) ++i;
        if (i > start) parts.push_back(encode_utf8(std::u32string_view(t).substr(start, i - start)));
    }
    return parts;
}

}  // namespace kf::notes
