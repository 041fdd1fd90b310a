#pragma once
// Where this system's desktop notifications come from: on Linux the desktop's notification
// service on the session bus (org.freedesktop.Notifications); on Windows the notification area,
// which shows a message of the program's tray icon as one of its own notifications (and shows
// nothing when the person switched notifications off).
namespace kf::platform {

// True where notifications go to the desktop's notification service on the session bus; false
// where they are messages of the program's tray icon.
bool notifications_over_session_bus();

}  // namespace kf::platform
