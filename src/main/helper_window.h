#pragma once
#include "main/app.h"

namespace kf::shell {

// Makes app.open_window("helper") open the Remote Helper window, or bring it forward.
void install_helper_window(App& app);

}  // namespace kf::shell
