#pragma once
// Text rules for shared folders: which folders may be shared, their keys, which names are
// off limits, how a job's relative path splits, and how paths are shown. Pure functions;
// the path style lets the Windows forms be checked on any platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"  // ASCII case folding: kf::lower_ascii
#include "common/utf8.h"

namespace kf::actions::files {

enum class PathStyle { Windows, Posix };

// The style of this computer's own paths.
PathStyle native_style();
// Whether `lowered` (in ASCII lower case) names where this computer's desktop keeps
// application data or keys besides "AppData", which every platform refuses.
bool is_native_app_data_name(std::string_view lowered);
// Whether `lowered` (a whole name in ASCII lower case) is one more name this computer's system
// takes for a device, besides the device names every platform refuses.
bool is_native_device_name(std::string_view lowered);

// --- text helpers (UTF-8: common/utf8.h) ---
// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view text);

// --- names ---
bool is_secret_file_name(std::string_view name);
bool is_sensitive_name(std::string_view name);
// Where a Linux desktop keeps what AppData holds on Windows, and the folders of keys,
// keyrings and password stores (`lowered` in ASCII lower case).
bool is_linux_app_data_name(std::string_view lowered);
bool is_allowed_name(std::string_view name);
bool has_forbidden_extension(std::string_view name);

// --- shared folders ---
// The normalised folder path, or nothing when the folder may not be shared.
// `home` (POSIX only) is the user's home folder: neither it nor a folder holding it may be
// shared. Give the canonical home to judge a canonical path.
std::optional<std::string> check_shareable_folder(std::string_view path, PathStyle style = native_style(),
                                                  std::string_view home = {});
// The same with every home folder of the computer's people (POSIX only).
std::optional<std::string> check_shareable_folder(std::string_view path, PathStyle style,
                                                  const std::vector<std::string>& homes);
std::string folder_key(std::string_view normalised_path);

// --- relative paths named by jobs ---
Result<std::vector<std::string>> split_relative_path(std::string_view path);

// --- absolute paths ---
char separator(PathStyle style);
std::string join_path(std::string_view base, std::string_view name, PathStyle style);
// The components after the root of an absolute path (drive, share or "/" are not components).
std::vector<std::string> path_components(std::string_view path, PathStyle style);
// Parent of an absolute path; nothing when the path is a root.
std::optional<std::string> parent_path(std::string_view path, PathStyle style);
// Last component; nothing when the path is a root.
std::optional<std::string> last_component(std::string_view path, PathStyle style);
// Whether `path` equals `root` or lies below it, compared component by component.
bool path_inside(std::string_view root, std::string_view path, PathStyle style);
// The components of `path` below `root` (empty when they are equal); nothing when outside.
std::optional<std::vector<std::string>> components_below(std::string_view root, std::string_view path, PathStyle style);

std::string display_path(std::string_view path, PathStyle style);
std::string relative_display_path(std::string_view root, std::string_view path, PathStyle style);

// --- patterns and dates ---
bool wildcard_match(std::string_view pattern, std::string_view name);
std::int64_t filetime_to_unix(std::uint32_t high, std::uint32_t low);
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

}  // namespace kf::actions::files
