// The start-up apps on Windows: the Run values of the user and of the machine and the user's
// Startup folder, turned on and off through the user's StartupApproved values as Task
// Manager does; the Run values themselves are never changed.
#include "actions/catalogue.h"
#include "actions/operations.h"
#include "actions/startup_apps.h"
#include "actions/sentences.h"
#include "common/clock.h"
#include "platform/windows/registry.h"

namespace kf::actions {

constexpr std::string_view kAllUsersStartupHint = " Use Task Manager > Startup apps.";

namespace {

std::vector<StartupItem> list_registered_startup_apps() {
    std::vector<StartupItem> out;
    for (auto& e : platform::win::list_run_entries()) {
        StartupItem app;
        app.name = std::move(e.name);
        app.scope = std::move(e.scope);
        app.kind = std::move(e.kind);
        app.enabled = e.enabled;
        app.command = std::move(e.command);
        out.push_back(std::move(app));
    }
    return out;
}

}  // namespace

ActionResult startup_list(const json&, const platform::Services&) {
    return ActionResult(startup_list_output(list_registered_startup_apps()));
}

ActionResult startup_switch(const json& args, const platform::Services&, bool enable) {
    auto name = text_argument(args, "name");
    if (!name) return action_error(kNameMissing);
    auto apps = list_registered_startup_apps();
    auto target = find_startup_target(apps, *name);
    if (!target) return target.failure();
    const StartupItem& app = apps[*target];
    // Seconds since 1970 stay far below the signed limit.
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    if (auto err = platform::win::write_startup_approved(app.kind, app.name, enable, now)) return fail(*err);
    return ActionResult(startup_switch_output(app, enable));
}

}  // namespace kf::actions
