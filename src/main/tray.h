#pragma once
// The tray icon and its menu.
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "main/app.h"
#include "main/app_context.h"
#include "platform/services.h"

class QSystemTrayIcon;

namespace kf::shell {

struct TrayItemSpec {
    std::string id;  // empty for a separator
    std::string text;
    bool check = false;
    bool enabled = true;
};

// The menu, top to bottom, as it is at start-up.
std::vector<TrayItemSpec> tray_menu_spec(const std::string& version);
// The menu of this program: its version item names the identity's version.
std::vector<TrayItemSpec> tray_menu_for(const AppContext& context);

// Flips start-at-login and returns what the item's check mark should show afterwards.
bool toggle_autostart(platform::Autostart& sw);

// The tray icon once built (nothing before).
QSystemTrayIcon* tray_icon();

// The menu's click handling, by item id.
void on_tray_menu_event(App& app, const std::string& id);

// Builds the tray menu and icon; the program cannot live without them, so a failure is fatal
// at start-up.
Result<void> build_tray(App& app);
// Whether a tray host (notification area) is there right now to hold the tray icon.
bool tray_host_available();

}  // namespace kf::shell
