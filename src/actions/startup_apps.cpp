#include "actions/action.h"

namespace kf::actions {

ActionResult startup_list(const json&, const platform::Services&);
ActionResult startup_switch(const json&, const platform::Services&, bool);

ActionResult startup_list(const json&, const platform::Services&) { return action_error("not available yet"); }
ActionResult startup_switch(const json&, const platform::Services&, bool) { return action_error("not available yet"); }

}  // namespace kf::actions
