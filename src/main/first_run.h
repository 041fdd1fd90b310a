#pragma once
// What the program does only the first time it runs for a person: markers in the roaming
// application folder, and the start-at-login default.
#include <filesystem>
#include <optional>
#include <string>

#include "main/app.h"

namespace kf::shell {

// True the first time it is asked for `name` while a marker file can be stored in the
// roaming application folder (a failed write still answers true, so the caller acts
// again next time); false once the marker exists, and false when the folder is unknown.
bool first_time_marker(const std::optional<std::filesystem::path>& roaming_dir, const std::string& name);
bool first_time_marker(const App& app, const std::string& name);

// The setup step's start-at-login default: on at the very first start only. Returns
// whether it switched the start on.
bool autostart_default(const std::optional<std::filesystem::path>& roaming_dir, platform::Autostart& sw);

}  // namespace kf::shell
