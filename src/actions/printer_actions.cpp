#include "actions/action.h"

namespace kf::actions {

ActionResult printer_list(const json&, const platform::Services&);
ActionResult printer_restart_spooler(const json&, const platform::Services&);

ActionResult printer_list(const json&, const platform::Services&) { return action_error("not available yet"); }
ActionResult printer_restart_spooler(const json&, const platform::Services&) { return action_error("not available yet"); }

}  // namespace kf::actions
