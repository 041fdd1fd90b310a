#pragma once
// The platform services that need the desktop: notifications (over D-Bus or at the tray icon),
// dialogs, the browser opener, the screen, and the shell adapter the subsystems talk to.
#include <memory>
#include <string>

#include <QDBusMessage>

#include "main/app.h"
#include "platform/services.h"

namespace kf::shell {

// The freedesktop Notify call for one notification.
QDBusMessage notification_message(const std::string& title, const std::string& body);
std::shared_ptr<platform::Notifier> make_dbus_notifier(std::shared_ptr<Runtime> runtime);
// Notifications as messages of the program's tray icon (tray_icon()); none without it.
std::shared_ptr<platform::Notifier> make_tray_notifier(std::shared_ptr<Runtime> runtime);
// The notifier of this system: over the session bus, or at the tray icon.
std::shared_ptr<platform::Notifier> make_notifier(std::shared_ptr<Runtime> runtime);
std::shared_ptr<platform::Dialogs> make_qt_dialogs(std::shared_ptr<Runtime> runtime);
std::shared_ptr<platform::Opener> make_qt_opener(std::shared_ptr<Runtime> runtime);
std::shared_ptr<platform::Screen> make_qt_screen(std::shared_ptr<Runtime> runtime);
// Forwards to the windows and the tray seams of `app` on the main thread. `app` outlives
// every caller.
std::shared_ptr<platform::Shell> make_qt_shell(App& app);

// One desktop notification through the program's notifier; errors are ignored.
void show_notification(const App& app, const std::string& title, const std::string& body);

// Routes Runtime::post_to_main onto the Qt event loop.
void install_main_poster(Runtime& runtime);

}  // namespace kf::shell
