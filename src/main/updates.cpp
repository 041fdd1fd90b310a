#include "main/shell_parts.h"

namespace kf::shell {

// Replaced by the update checks.
void start_update_loop(App&) {}

}  // namespace kf::shell
