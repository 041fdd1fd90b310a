#pragma once
// When to look for a new release, when to install it and what to tell the person.
#include "main/app.h"

namespace kf::shell {

// One update check; a manual one tells the person every outcome.
void check_for_updates(App& app, bool manual);
// Starts the automatic update checks in the background.
void start_update_loop(App& app);

}  // namespace kf::shell
