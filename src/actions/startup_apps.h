#pragma once
// Start-up apps: listing them and switching the current user's ones on or off. On Linux the
// desktop's autostart entries stand where Windows keeps its Run keys and Startup folder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"
#include "platform/linux/autostart_entries.h"

namespace kf::actions {

struct StartupItem {
    std::string name;
    std::string scope;  // "user" or "all users"
    std::string kind;   // "registry" or "folder"
    bool enabled = true;
    std::string command;   // at most 160 characters
    std::string location;  // where the entry lives (not shown)
};

std::vector<StartupItem> list_startup_apps(const platform::AutostartDirs& dirs);
json startup_item_json(const StartupItem& app);
ActionOutput startup_list_output(const std::vector<StartupItem>& apps);

// The index of the first user-scope app of that name (ASCII letters compared without case),
// or the sentence saying why there is none.
Result<size_t> find_startup_target(const std::vector<StartupItem>& apps, const std::string& name);
ActionOutput startup_switch_output(const StartupItem& app, bool enable);

// What the person can do about an app set up for every user, said after the refusal (with
// its leading space); empty where the system offers nothing. From the system's own file.
extern const std::string_view kAllUsersStartupHint;

ActionResult set_startup_enabled(const platform::AutostartDirs& dirs, const std::string& name, bool enable);

}  // namespace kf::actions
