#include "main/wiring.h"

namespace kf::shell {

void wire_subsystems(App& app) {
    // Command bodies arrive with their subsystems.
    (void)app;
}

}  // namespace kf::shell
