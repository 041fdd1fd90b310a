/*
 * Parses, orders and prints semantic versions, and reads the program's own version from the build.
 * parse_semver splits off build metadata at the first '+' and a pre-release at the first '-'
 * before reading the three numbers. compare_semver orders by the numbers and then by pre-release
 * identifiers one at a time, ignoring build metadata, so versions that differ only there compare
 * equal.
 */
#include "update/version.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "build_config.h"

namespace kf::update {

namespace {
bool parse_number(std::string_view s, std::uint64_t& out) {
    // Empty parts and leading zeros are rejected, so "1.02.0" does not parse while "1.0.0" does.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // from_chars reports overflow for a number past the uint64 range, which then fails to parse.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Checks a dot-separated list: every identifier must be non-empty and made of letters, digits and
// '-'; with the flag set, an all-digit identifier may not start with 0.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
    if (s.empty()) return false;
    size_t start = 0;
    while (start <= s.size()) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches a leading, trailing or doubled dot: "rc." gives an empty last identifier.
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
            if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
        }
        if (numeric_no_leading_zero && all_digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}
}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The '+' is split off first, so a '-' inside build metadata, as in "1.0.0+build-7", is not
    // taken for a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        core = core.substr(0, dash);
    }
    // The core needs exactly two dots; a third leaves "3.4" as the patch text, which fails
    // parse_number.
    auto d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(core.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version without a pre-release ranks above the same version with one.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    std::string_view pa = a.pre, pb = b.pre;
    for (;;) {
        auto da = pa.find('.'), db = pb.find('.');
        auto ia = pa.substr(0, da), ib = pb.substr(0, db);
        // Numeric identifiers have no leading zeros but may be longer than any integer type:
        // the longer one is the larger, the same length compares digit by digit.
        auto numeric = [](std::string_view id) {
            return std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        };
        bool num_a = numeric(ia), num_b = numeric(ib);
        int c = 0;
        // "rc.10" ranks above "rc.9" because the longer digit string is larger, with no conversion
        // that could overflow.
        if (num_a && num_b) c = ia.size() != ib.size() ? cmp(ia.size(), ib.size()) : (ia < ib ? -1 : (ia > ib ? 1 : 0));
        else if (num_a != num_b) c = num_a ? -1 : 1;
        else c = ia < ib ? -1 : (ia > ib ? 1 : 0);
        if (c) return c;
        bool end_a = da == std::string_view::npos, end_b = db == std::string_view::npos;
        // When all shared identifiers are equal, the shorter list ranks lower: "alpha" is below
        // "alpha.1".
        if (end_a || end_b) return end_a == end_b ? 0 : (end_a ? -1 : 1);
        pa = pa.substr(da + 1);
        pb = pb.substr(db + 1);
    }
}

std::string format_semver(const SemVer& v) {
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty()) out += "-" + v.pre;
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

const SemVer& running_version() {
    // CMake takes only numbers for a project's version, so the build's version always reads.
    static const SemVer v = *parse_semver(KF_VERSION);
    return v;
}

}  // namespace kf::update
