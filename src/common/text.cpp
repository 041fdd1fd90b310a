/*
 * Byte-level ASCII helpers: only A to Z are lowered, only the six ASCII white-space bytes are
 * trimmed, and every other byte, including each byte of a multi-byte UTF-8 character, is copied or
 * compared as it is.
 */
#include "common/text.h"

namespace kf {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A byte outside 'A' to 'Z', such as part of "Ä", comes back unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Strings of different lengths are unequal at once; folding here never changes a length.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

std::string_view trim_ascii_view(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string trim_ascii(std::string_view s) { return std::string(trim_ascii_view(s)); }

// "a\r\nb\n" gives "a" and "b"; "\n\n" gives two empty lines; "a" without a break gives "a".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // No line feed left means this was the last line.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace kf
