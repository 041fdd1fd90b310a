#include "notes/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

namespace kf::notes {

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(cp)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::u32string decode_utf8_lossy(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t len = static_cast<int32_t>(bytes.size());
    // Stdout of a child is capped well below 2 GiB, but never index past what fits.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return decode_utf8_lossy(bytes.substr(0, INT32_MAX));
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string to_valid_utf8(std::string_view bytes) { return encode_utf8(decode_utf8_lossy(bytes)); }

static std::u32string_view trim32(std::u32string_view t) {
    size_t b = 0, e = t.size();
    while (b < e && is_white_space(t[b])) ++b;
    while (e > b && is_white_space(t[e - 1])) --e;
    return t.substr(b, e - b);
}

std::string trim_white_space(std::string_view utf8) {
    const std::u32string t = decode_utf8_lossy(utf8);
    return encode_utf8(trim32(t));
}

bool has_alphanumeric(std::string_view utf8) {
    for (char32_t c : decode_utf8_lossy(utf8))
        if (is_alphanumeric(c)) return true;
    return false;
}

std::string to_lower_full(std::string_view utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<std::string> split_white_space(std::string_view utf8) {
    std::vector<std::string> parts;
    const std::u32string t = decode_utf8_lossy(utf8);
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && is_white_space(t[i])) ++i;
        size_t start = i;
        while (i < t.size() && !is_white_space(t[i])) ++i;
        if (i > start) parts.push_back(encode_utf8(std::u32string_view(t).substr(start, i - start)));
    }
    return parts;
}

}  // namespace kf::notes
