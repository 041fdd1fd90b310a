// The computer's details on Windows: the system script.
#include "actions/operations.h"
#include "actions/system_actions.h"

namespace kf::actions {

ActionResult system_info(const json&, const platform::Services&) { return system_info_windows(); }

}  // namespace kf::actions
