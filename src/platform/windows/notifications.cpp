/*
 * On Windows, notifications go through the tray icon, never a session bus.
 */
#include "platform/notifications.h"

namespace kf::platform {

bool notifications_over_session_bus() { return false; }

}  // namespace kf::platform
