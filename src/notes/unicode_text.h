#pragma once
// The few Unicode rules the notes' text handling needs, on ICU: what counts as a letter or
// number, as white space, how to trim, lower-case and decode untrusted UTF-8.
#include <string>
#include <string_view>
#include <vector>

namespace kf::notes {

// A letter or number: the Alphabetic property, or a decimal, letter or other number.
bool is_alphanumeric(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);

// Decodes UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);
// Valid UTF-8 in, valid UTF-8 out (invalid input is decoded lossily first).
std::string to_valid_utf8(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string trim_white_space(std::string_view utf8);
bool has_alphanumeric(std::string_view utf8);
// Full Unicode lower-case mapping (language-neutral rules).
std::string to_lower_full(std::string_view utf8);
// Pieces of `utf8` between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view utf8);

}  // namespace kf::notes
