/*
 * Walks UTF-8 text one sequence at a time. sequence_length checks a lead byte and its continuation
 * bytes against the well-formed ranges, and both public functions step forward by the lengths it
 * returns.
 */
#include "helper/text_util.h"

namespace kf::helper {

namespace {
// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are malformed.
size_t sequence_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    // lo and hi bound only the first continuation byte, which rules out overlong forms, surrogates
    // and values above U+10FFFF; the later bytes keep the plain 80..BF range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After E0 a second byte below A0 would be an overlong form, so E0 80 80 gives 0.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}
}  // namespace

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_prefix(std::string_view text, size_t max) {
    size_t i = 0, count = 0;
    while (i < text.size() && count < max) {
        size_t n = sequence_length(text, i);
        // A malformed byte advances by one and counts as one value, so max 2 over the bytes FF 61
        // 62 keeps FF 61.
        i += n == 0 ? 1 : n;
        ++count;
    }
    return std::string(text.substr(0, i));
}

}  // namespace kf::helper
