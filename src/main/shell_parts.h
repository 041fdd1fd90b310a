#pragma once
// The setup step's calls into the tray, links and updates.
#include <filesystem>
#include <string>
#include <vector>

#include "main/app.h"
#include "main/single_instance.h"

namespace kf::shell {

// Builds the tray menu and icon; false when any of it cannot be made (fatal at start-up).
bool build_tray(App& app, std::string* error);
// Puts the program's icon into the user's hicolor icon theme (named by the application's
// identifier), rewriting only what differs. False when any size could not be written.
bool install_app_icons(const std::filesystem::path& data_home);
// Whether a tray host (notification area) is there right now to hold the tray icon.
bool tray_host_available();
// Registers the `kelpford` link scheme for the current user (best effort).
void register_link_scheme(App& app);
// Registers the link scheme, listens for links and replays the start's own link.
void setup_links(App& app, const std::vector<std::string>& start_args);
// What the running program does when a second start hands over.
void on_second_start(App& app, const Handover& h);
// One update check; a manual one tells the person every outcome.
void check_for_updates(App& app, bool manual);
// Starts the automatic update checks in the background.
void start_update_loop(App& app);

}  // namespace kf::shell
