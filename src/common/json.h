#pragma once
// JSON reading and writing. nlohmann::json keeps object keys in ascending byte order,
// which is the order every object the program builds itself is written in;
// nlohmann::ordered_json keeps insertion order for records whose field order is fixed.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kf {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Two-space indentation, no final line feed; non-ASCII kept as UTF-8.
std::string to_pretty(const json& j);
std::string to_pretty(const ordered_json& j);
// Compact form (request bodies, log lines).
std::string to_compact(const json& j);

// Nesting deeper than this is refused by every reader here: copying or destroying a value
// recurses once per level, and text from outside must not be able to exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 128;
// True when no array or object in `text` nests deeper than `max` (brackets in strings do
// not count; for text that is not JSON the answer does not matter).
bool json_nesting_within(std::string_view text, size_t max = kMaxJsonDepth);

struct StrictJsonOptions {
    bool refuse_duplicate_keys = true;
    bool refuse_bom = true;            // a leading UTF-8 byte-order mark
    bool refuse_trailing_text = true;  // anything but white space after the value
};

// Parses `text`; on failure returns nothing and sets `error` to a short description.
// nlohmann on its own skips a byte-order mark and keeps the last of duplicate keys;
// this reader refuses both when asked.
std::optional<json> parse_json_strict(std::string_view text, const StrictJsonOptions& opts = {},
                                      std::string* error = nullptr);
std::optional<ordered_json> parse_ordered_json_strict(std::string_view text, const StrictJsonOptions& opts = {},
                                                      std::string* error = nullptr);

// Lenient parse of a reply or message: nothing on any error or too deep nesting.
std::optional<json> parse_json(std::string_view text);

// Members of values from outside, which may be any JSON: asked of something that is not an
// object, a missing member and (for the typed readers) a member of another type all read
// as absent, so no reader throws on a hostile reply or job.
const json* find_member(const json& obj, std::string_view key);
// The member, or a JSON null where find_member finds none.
const json& member_or_null(const json& obj, std::string_view key);
std::optional<std::string> string_member(const json& obj, std::string_view key);
// A non-negative integer (JSON numbers written without sign, fraction or exponent).
std::optional<std::uint64_t> uint_member(const json& obj, std::string_view key);

}  // namespace kf
