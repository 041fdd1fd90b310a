#pragma once
// Release versions as the update feed, the installed folders and the program name them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kf::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release part, without the '-'
    std::string build;  // build metadata, without the '+'
};

// Semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nothing when malformed.
std::optional<SemVer> parse_semver(std::string_view text);
// Orders by precedence (build metadata ignored): <0, 0, >0.
int compare_semver(const SemVer& a, const SemVer& b);
// The version as text again: "MAJOR.MINOR.PATCH", with "-PRE" and "+BUILD" when present.
std::string format_semver(const SemVer& v);

// This program's own version, as the build names it.
const SemVer& running_version();

}  // namespace kf::update
