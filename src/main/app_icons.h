#pragma once
#include <filesystem>

namespace kf::shell {

// Puts the program's icon into the user's hicolor icon theme (named by the application's
// identifier), rewriting only what differs. False when any size could not be written.
bool install_app_icons(const std::filesystem::path& data_home);

}  // namespace kf::shell
