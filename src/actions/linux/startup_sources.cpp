// The start-up apps on Linux: the desktop entries of the autostart folders.
#include "actions/catalogue.h"
#include "actions/operations.h"
#include "actions/runner.h"
#include "actions/startup_apps.h"
#include "actions/sentences.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/linux/autostart_entries.h"

namespace kf::actions {

constexpr std::string_view kAllUsersStartupHint = "";

// Each autostart entry becomes one item; file names and commands are made valid UTF-8 and the
// command is cut to 160.
std::vector<StartupItem> list_startup_apps(const platform::AutostartDirs& dirs) {
    std::vector<StartupItem> out;
    for (const auto& e : platform::list_autostart_entries(dirs)) {
        StartupItem app;
        app.name = to_valid_utf8(e.file_name);
        app.scope = e.user ? "user" : "all users";
        app.kind = "folder";
        app.enabled = e.enabled;
        app.command = utf8_prefix(to_valid_utf8(e.exec), 160);
        app.location = e.path;
        out.push_back(std::move(app));
    }
    return out;
}

ActionResult set_startup_enabled(const platform::AutostartDirs& dirs, const std::string& name, bool enable) {
    // The list is built afresh so the name is matched against the entries as they are now; an
    // unknown name returns find_startup_target's failure.
    auto apps = list_startup_apps(dirs);
    auto target = find_startup_target(apps, name);
    if (!target) return target.failure();
    const StartupItem& app = apps[*target];
    // Only the user's own entry is rewritten; the system's entries are never touched.
    if (auto err = platform::set_autostart_entry_enabled(app.location, enable)) return fail(*err);
    return ActionResult(startup_switch_output(app, enable));
}

ActionResult startup_list(const json&, const platform::Services&) {
    return ActionResult(startup_list_output(list_startup_apps(platform::autostart_dirs_from_environment())));
}

ActionResult startup_switch(const json& args, const platform::Services&, bool enable) {
    auto name = text_argument(args, "name");
    // A missing name fails before the autostart folders are read.
    if (!name) return action_error(kNameMissing);
    return set_startup_enabled(platform::autostart_dirs_from_environment(), *name, enable);
}

}  // namespace kf::actions
