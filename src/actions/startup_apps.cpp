/*
 * Formats startup-app listings and switch results, and finds which entry a name refers to. Only
 * user-scope entries may be switched; an all-users match becomes a refusal.
 */
#include "actions/startup_apps.h"

#include "actions/catalogue.h"
#include "actions/operations.h"
#include "actions/sentences.h"
#include "common/text.h"

namespace kf::actions {

json startup_item_json(const StartupItem& a) {
    return json{{"name", a.name}, {"scope", a.scope}, {"kind", a.kind}, {"enabled", a.enabled}, {"command", a.command}};
}

// Every app is listed, and disabled ones are also counted. For example, 5 apps with 2 disabled
// give "5 apps start with <system> (2 turned off)."
ActionOutput startup_list_output(const std::vector<StartupItem>& apps) {
    size_t off = 0;
    json items = json::array();
    for (const auto& a : apps) {
        if (!a.enabled) ++off;
        items.push_back(startup_item_json(a));
    }
    ActionOutput out;
    out.message = std::to_string(apps.size()) + " apps start with " + std::string(kSystemName) + " (" +
                  std::to_string(off) + " turned off).";
    out.data = json{{"items", items}};
    return out;
}

// The first pass accepts only user scope. The second pass runs only when no user entry matched, so
// any name match there is an all-users entry and gets the refusal with kAllUsersStartupHint. No
// match at all gives no_such_startup_app.
Result<size_t> find_startup_target(const std::vector<StartupItem>& apps, const std::string& name) {
    for (size_t i = 0; i < apps.size(); ++i)
        if (apps[i].scope == "user" && iequals_ascii(apps[i].name, name)) return i;
    for (const auto& a : apps) {
        if (iequals_ascii(a.name, name)) return fail(startup_app_for_every_user(name, kAllUsersStartupHint));
    }
    return fail(no_such_startup_app(name));
}

ActionOutput startup_switch_output(const StartupItem& app, bool enable) {
    ActionOutput out;
    out.message = "\"" + app.name + "\"" +
                  (enable ? " will start with " + std::string(kSystemName) + " again."
                          : " no longer starts with " + std::string(kSystemName) + ". It still works when opened.");
    out.data = json{{"name", app.name}, {"enabled", enable}};
    return out;
}

}  // namespace kf::actions
