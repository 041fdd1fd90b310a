#pragma once
// Small operations several parts of the program share.
#include <filesystem>
#include <optional>
#include <string>

#include <QUrl>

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

// The navigation filter of the program's own windows: only the embedded pages may load.
bool is_app_url(const QUrl& url);

// One desktop notification; errors are ignored.
void show_notification(const App& app, const std::string& title, const std::string& body);

// True when any argument (the program's path included) is exactly "--hidden".
bool scan_hidden(int argc, const char* const* argv);

}  // namespace kf::shell
