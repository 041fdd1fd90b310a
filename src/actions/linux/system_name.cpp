#include "actions/action.h"

namespace kf::actions {

// Constant-initialised, so sentences built from it at start-up never see it empty.
constexpr std::string_view kSystemName = "Linux";

}  // namespace kf::actions
