#pragma once
#include "main/app.h"

namespace kf::shell {

// Tells app.windows how the Remote Helper window "helper" is made.
void install_helper_window(App& app);

}  // namespace kf::shell
