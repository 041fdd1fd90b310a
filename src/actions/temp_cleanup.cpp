#include "actions/action.h"

namespace kf::actions {

ActionResult disk_temp_cleanup(const json&, const platform::Services&);

ActionResult disk_temp_cleanup(const json&, const platform::Services&) { return action_error("not available yet"); }

}  // namespace kf::actions
