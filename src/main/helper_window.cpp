#include "main/helper_window.h"

#include "main/helpers.h"
#include "main/web_window.h"

namespace kf::shell {

void install_helper_window(App& app) {
    register_window_opener("helper", [&app] {
        if (WebWindow* w = find_web_window("helper")) {
            w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
            w->show();
            w->raise();
            w->activateWindow();
            return;
        }
        // Closing destroys the window; the next open makes it anew.
        auto* w = new WebWindow(app, "helper", QStringLiteral("Remote Helper - Kelpford"));
        w->setAttribute(Qt::WA_DeleteOnClose);
        // Only the program's own pages may load here.
        w->navigation_filter = [](const QUrl& url) { return is_app_url(url); };
        w->resize(560, 780);
        w->setMinimumSize(400, 520);
        w->load_page("helper.html");
        w->show();
        // Opened from a link or a second start, it comes forward too, not behind the main window.
        w->raise();
        w->activateWindow();
    });
}

}  // namespace kf::shell
