#pragma once
// Where the program keeps its files. Linux (XDG layout):
//   roaming -> $XDG_CONFIG_HOME/<app-id>  (~/.config/<app-id>)
//   local   -> $XDG_DATA_HOME/<app-id>    (~/.local/share/<app-id>)
//   temp    -> $TMPDIR or /tmp
// Windows: the profile's known folders (roaming and local application data, the temp folder).
#include <filesystem>
#include <optional>
#include <string>

#include "common/version.h"

namespace kf {

std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME (~/.config) and $XDG_DATA_HOME (~/.local/share); relative values are ignored.
std::optional<std::filesystem::path> config_home();
std::optional<std::filesystem::path> data_home();
// $XDG_CACHE_HOME (~/.cache).
std::optional<std::filesystem::path> cache_home();
std::optional<std::filesystem::path> roaming_app_dir(const std::string& app_id = std::string(kAppId));
std::optional<std::filesystem::path> local_app_dir(const std::string& app_id = std::string(kAppId));
std::filesystem::path temp_dir();

// Creates `dir` and missing parents, new folders with mode 0700. False on failure.
bool ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kf
