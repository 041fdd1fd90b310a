#include "actions/action.h"

namespace kf::actions {

ActionResult browser_open_url(const json&, const platform::Services&);

ActionResult browser_open_url(const json&, const platform::Services&) { return action_error("not available yet"); }

}  // namespace kf::actions
