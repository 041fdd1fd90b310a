#pragma once
// The desktop's start-up apps: XDG autostart entries. The user's folder
// ($XDG_CONFIG_HOME/autostart) holds this user's entries and overrides an entry of the same
// file name in the system folders ($XDG_CONFIG_DIRS/autostart, /etc/xdg/autostart by default),
// which apply to every user. An entry with Hidden=true (or GNOME's
// X-GNOME-Autostart-enabled=false) does not start.
#include <optional>
#include <string>
#include <vector>

namespace kf::platform {

struct AutostartDirs {
    std::string user;                 // may be empty when no home is known
    std::vector<std::string> system;  // most important first
};

struct AutostartEntry {
    std::string file_name;  // e.g. "org.example.Chat.desktop"
    std::string path;
    bool user = false;  // from the user's folder
    bool enabled = true;
    std::string exec;  // the Exec line's value, as written
};

AutostartDirs autostart_dirs_from_environment();

// The user's entries, then the system entries no user entry overrides; each folder's
// entries sorted by file name. Unreadable folders and files contribute nothing.
std::vector<AutostartEntry> list_autostart_entries(const AutostartDirs& dirs);

// Switches a user entry on or off by rewriting its Hidden line (and GNOME's switch when the
// entry has one), keeping every other line. Nothing on success, else the error text.
std::optional<std::string> set_autostart_entry_enabled(const std::string& path, bool enabled);

}  // namespace kf::platform
