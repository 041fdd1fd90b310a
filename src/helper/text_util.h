#pragma once
// Small UTF-8 helpers for text that comes from files and the service.
#include <string>
#include <string_view>

namespace kf::helper {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// The first `max` Unicode scalar values of `text`. Malformed bytes count as one value each.
std::string utf8_prefix(std::string_view text, size_t max);

}  // namespace kf::helper
