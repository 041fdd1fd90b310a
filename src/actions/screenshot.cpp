#include "actions/action.h"

namespace kf::actions {

ActionResult screen_screenshot(const json&, const platform::Services&);

ActionResult screen_screenshot(const json&, const platform::Services&) { return action_error("not available yet"); }

}  // namespace kf::actions
