/*
 * Parses and prints JSON on nlohmann::json. Every parse first checks bracket depth with
 * json_nesting_within, so too deep nesting is refused before the library parser runs. The strict
 * parse adds three checks, each turned on or off by StrictJsonOptions: a leading UTF-8 byte order
 * mark, a repeated key within one object, and text after the value. The member helpers read typed
 * fields of an object and give nothing for a missing or mistyped one.
 */
#include "common/json.h"
#include "common/sentences.h"

#include <set>
#include <sstream>
#include <vector>

namespace kf {

namespace {
template <class J>
std::string pretty(const J& j) {
    // Invalid UTF-8 in strings is replaced instead of throwing, so printing never fails;
    // to_compact does the same.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class J>
std::optional<J> parse_strict_impl(std::string_view text, const StrictJsonOptions& opts, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<J> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!json_nesting_within(text)) return fail(kJsonNestedTooDeeply);
    // EF BB BF is the UTF-8 byte order mark.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        if (opts.refuse_bom) return fail(kJsonByteOrderMark);
        text.remove_prefix(3);
    }
    bool duplicate = false;
    // One key set per open object, innermost last. A set is dropped when its object closes, so the
    // same key in sibling or nested objects is not a duplicate.
    std::vector<std::set<std::string>> keys;
    // Always returns true: every value is kept, and the callback only records duplicates.
    typename J::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t ev, J& parsed) -> bool {
        using E = nlohmann::json::parse_event_t;
        if (!opts.refuse_duplicate_keys) return true;
        switch (ev) {
            case E::object_start: keys.emplace_back(); break;
            case E::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case E::key:
                if (!keys.empty() && !keys.back().insert(parsed.template get<std::string>()).second) duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    J out;
    try {
        // Exceptions are on and comments are off, so trailing text, a comment included, throws
        // here.
        out = J::parse(text.begin(), text.end(), cb, true, false);
    } catch (const nlohmann::json::parse_error&) {
        if (!opts.refuse_trailing_text) {
            // Read one value from a stream to learn where it ends, then check just that part.
            try {
                std::istringstream in{std::string(text)};
                J first;
                in >> first;
                // A negative position means the read reached the end of the stream; the whole text
                // is then checked.
                auto end = in.tellg();
                std::string_view head = end < 0 ? text : text.substr(0, static_cast<size_t>(end));
                // The failed first parse left key sets and the flag behind, so both start clean
                // for the head. For `{"a":1} x`, only the object is parsed again and the x is
                // ignored.
                keys.clear();
                duplicate = false;
                out = J::parse(head.begin(), head.end(), cb, true, false);
                if (duplicate) return fail(kJsonDuplicateKey);
                return out;
            } catch (const std::exception&) {
            }
        }
        // Any failure, the stream read included, counts as malformed.
        return fail(kJsonMalformed);
    } catch (const std::exception&) {
        return fail(kJsonMalformed);
    }
    if (duplicate) return fail(kJsonDuplicateKey);
    return out;
}
}  // namespace

bool json_nesting_within(std::string_view text, size_t max) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    // Brackets inside strings do not count, and an escaped quote does not end the string.
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string to_pretty(const json& j) { return pretty(j); }
std::string to_pretty(const ordered_json& j) { return pretty(j); }
std::string to_compact(const json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::optional<json> parse_json_strict(std::string_view text, const StrictJsonOptions& opts, std::string* error) {
    return parse_strict_impl<json>(text, opts, error);
}

std::optional<ordered_json> parse_ordered_json_strict(std::string_view text, const StrictJsonOptions& opts,
                                                      std::string* error) {
    return parse_strict_impl<ordered_json>(text, opts, error);
}

std::optional<json> parse_json(std::string_view text) {
    if (!json_nesting_within(text)) return std::nullopt;
    try {
        // None of the strict checks apply here; any parse failure gives nothing.
        return json::parse(text.begin(), text.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const json* find_member(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

const json& member_or_null(const json& obj, std::string_view key) {
    // A static null, so the returned reference stays valid after the call.
    static const json kNull;
    const json* m = find_member(obj, key);
    return m ? *m : kNull;
}

std::optional<std::string> string_member(const json& obj, std::string_view key) {
    const json* m = find_member(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::uint64_t> uint_member(const json& obj, std::string_view key) {
    const json* m = find_member(obj, key);
    // Only numbers stored as unsigned pass. A negative integer or a float such as 3.0 gives
    // nothing.
    if (!m || !m->is_number_unsigned()) return std::nullopt;
    return m->get<std::uint64_t>();
}

}  // namespace kf
