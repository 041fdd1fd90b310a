#include "actions/action.h"

namespace kf::actions {

ActionResult network_flush_dns(const json&, const platform::Services&);
ActionResult network_adapters(const json&, const platform::Services&);
ActionResult network_ping_host(const json&, const platform::Services&);
ActionResult network_sharing_status(const json&, const platform::Services&);
ActionResult network_wifi_reset(const json&, const platform::Services&);

ActionResult network_flush_dns(const json&, const platform::Services&) { return action_error("not available yet"); }
ActionResult network_adapters(const json&, const platform::Services&) { return action_error("not available yet"); }
ActionResult network_ping_host(const json&, const platform::Services&) { return action_error("not available yet"); }
ActionResult network_sharing_status(const json&, const platform::Services&) { return action_error("not available yet"); }
ActionResult network_wifi_reset(const json&, const platform::Services&) { return action_error("not available yet"); }

}  // namespace kf::actions
