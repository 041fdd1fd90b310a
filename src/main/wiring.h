#pragma once
#include "main/app.h"

namespace kf::shell {

// Connects the page commands' bodies and the shell's seams to the Remote Helper and notes.
void wire_subsystems(App& app);

}  // namespace kf::shell
