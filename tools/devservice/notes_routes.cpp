#include "routes.h"

namespace kf::devservice {

// Filled in with the notes subsystem.
void add_notes_routes(httplib::Server&, const DevOptions&) {}

}  // namespace kf::devservice
