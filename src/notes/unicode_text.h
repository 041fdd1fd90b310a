#pragma once
// The Unicode rules the notes' text handling needs beyond decoding and trimming
// (common/utf8.h), on ICU: what counts as a letter or number, and lower-casing.
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace kf::notes {

// A letter or number: the Alphabetic property, or a decimal, letter or other number.
bool is_alphanumeric(char32_t c);

bool has_alphanumeric(std::string_view utf8);
// Full Unicode lower-case mapping (language-neutral rules).
std::string to_lower_full(std::string_view utf8);
// Pieces of `utf8` between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view utf8);

}  // namespace kf::notes
