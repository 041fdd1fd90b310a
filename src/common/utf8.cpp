#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace kf {

namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// The length a sequence with this lead byte must have, and the range its second byte must
// fall in: the narrow ranges after E0, ED, F0 and F4 rule out overlong forms, surrogates
// and values past U+10FFFF already at the second byte, which is what makes a sequence's
// maximal subpart end there. Zero length: the byte can never start a sequence.
struct Lead {
    std::size_t length;
    unsigned char lo, hi;
};

Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes at `i`: the scalar and its length, or length 0 and the length of the maximal
// subpart (at least 1) when the bytes there are ill-formed.
struct Step {
    char32_t scalar;
    std::size_t length;
    std::size_t skip;
};

Step step_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const Lead lead = lead_of(c);
    if (lead.length == 1) return {c, 1, 1};
    if (lead.length == 0) return {kReplacementCharacter, 0, 1};
    char32_t cp = c & (lead.length == 2 ? 0x1F : lead.length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < lead.length; ++k) {
        if (i + k >= s.size()) return {kReplacementCharacter, 0, k};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
        if (b < lo || b > hi) return {kReplacementCharacter, 0, k};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, lead.length, lead.length};
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (;;) {
        // Program output and names are mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
        if (i >= n) return n;
        const Step s = step_at(bytes, i);
        if (s.length == 0) return i;
        i += s.length;
    }
}

bool valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

char32_t next_scalar(std::string_view bytes, std::size_t& i) {
    const Step s = step_at(bytes, i);
    i += s.skip;
    return s.scalar;
}

void append_valid_utf8(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t good = valid_utf8_prefix(bytes);
        out.append(bytes.data(), good);
        bytes.remove_prefix(good);
        if (bytes.empty()) break;
        out += kReplacementBytes;
        bytes.remove_prefix(step_at(bytes, 0).skip);
    }
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_valid_utf8(out, bytes);
    return out;
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) out.push_back(next_scalar(bytes, i));
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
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

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

std::size_t count_scalars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) next_scalar(text, i);
    return n;
}

std::string utf8_prefix(std::string_view text, std::size_t max) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < max; ++count) next_scalar(text, i);
    return std::string(text.substr(0, i));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_white_space(std::string_view text) {
    std::size_t from = 0, to = 0;  // bytes of the first and past the last character kept
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (is_white_space(next_scalar(text, i))) continue;
        if (!seen) from = at;
        seen = true;
        to = i;
    }
    return seen ? to_valid_utf8(text.substr(from, to - from)) : std::string();
}

}  // namespace kf
