#include "actions/action.h"

namespace kf::actions {

// Placeholder until the file tasks land.
ActionResult run_file_action(const std::string& id, const json&, const std::vector<Folder>&,
                             const platform::Services&) {
    return action_error("File tasks are not available on this computer yet.");
}

}  // namespace kf::actions
