#include "routes.h"

namespace kf::devservice {

// Filled in with the helper subsystem.
void add_helper_routes(httplib::Server&, const DevOptions&) {}

}  // namespace kf::devservice
