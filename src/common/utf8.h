#pragma once
// The one UTF-8 decoder. Text from outside (program output, file names, replies, files)
// may be any bytes; every part turns it into valid UTF-8 the same way, so a name shows
// the same wherever it appears. Ill-formed input follows the Unicode and WHATWG practice:
// each maximal subpart of an ill-formed sequence (the longest start of a sequence that
// could still have become valid) becomes one U+FFFD, so "a\xE2\x82z" reads "a\uFFFDz".
#include <cstddef>
#include <string>
#include <string_view>

namespace kf {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// How many bytes at the start of `bytes` are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short).
std::size_t valid_utf8_prefix(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// The scalar value at byte `i`; moves `i` past it. Where the bytes at `i` are ill-formed,
// moves past their maximal subpart (at least one byte) and answers U+FFFD.
char32_t next_scalar(std::string_view bytes, std::size_t& i);

// The bytes as valid UTF-8; valid input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);
// The same, appended to `out`.
void append_valid_utf8(std::string& out, std::string_view bytes);
std::u32string decode_utf8(std::string_view bytes);

// Surrogates and values past U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// Scalar values in `text`, each ill-formed subpart counting one.
std::size_t count_scalars(std::string_view text);
// The first `max` scalar values of `text` (counted as count_scalars does), never cut inside
// a character; the bytes are kept as they are.
std::string utf8_prefix(std::string_view text, std::size_t max);

// Unicode's White_Space property (a fixed list of 25 characters).
bool is_white_space(char32_t c);
// `text` as valid UTF-8 without Unicode white space at either end.
std::string trim_white_space(std::string_view text);

}  // namespace kf
