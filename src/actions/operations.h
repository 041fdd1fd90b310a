/*
 * Declares the entry points of the catalogue's non-file actions, each taking the job's JSON
 * arguments and the application services and returning an ActionResult. Paired actions share one
 * worker: the inline wrappers only fix its boolean.
 */
#pragma once
// The catalogue's non-file actions, each named in its row of the catalogue; each takes the
// job's arguments (any JSON value) and the application handle.
#include "actions/action.h"

namespace kf::actions {

ActionResult system_info(const json& args, const platform::Services& app);
ActionResult updates_check(const json& args, const platform::Services& app);
ActionResult install_or_update_app(const json& args, const platform::Services& app, bool install);
// The install and update actions are the same worker, with true meaning install and false meaning
// update.
inline ActionResult apps_install(const json& args, const platform::Services& app) {
    return install_or_update_app(args, app, true);
}
inline ActionResult apps_update(const json& args, const platform::Services& app) {
    return install_or_update_app(args, app, false);
}
ActionResult startup_list(const json& args, const platform::Services& app);
ActionResult startup_switch(const json& args, const platform::Services& app, bool enable);
// Disable and enable share startup_switch, whose flag gives the state to set: false turns the
// entry off and true turns it on.
inline ActionResult startup_disable(const json& args, const platform::Services& app) {
    return startup_switch(args, app, false);
}
inline ActionResult startup_enable(const json& args, const platform::Services& app) {
    return startup_switch(args, app, true);
}
ActionResult disk_temp_cleanup(const json& args, const platform::Services& app);
// The network_* actions are defined with the network formatters, for example ping and sharing in
// network_actions.cpp.
ActionResult network_flush_dns(const json& args, const platform::Services& app);
ActionResult network_adapters(const json& args, const platform::Services& app);
ActionResult network_ping_host(const json& args, const platform::Services& app);
ActionResult network_sharing_status(const json& args, const platform::Services& app);
ActionResult network_wifi_reset(const json& args, const platform::Services& app);
ActionResult printer_list(const json& args, const platform::Services& app);
ActionResult printer_restart_spooler(const json& args, const platform::Services& app);
ActionResult browser_open_url(const json& args, const platform::Services& app);
ActionResult screen_screenshot(const json& args, const platform::Services& app);

}  // namespace kf::actions
