#include "routes.h"

namespace kf::devservice {

// Filled in with the update subsystem.
void add_update_routes(httplib::Server&, const DevOptions&) {}

}  // namespace kf::devservice
