#include "main/helper_window.h"

#include "main/web_window.h"

namespace kf::shell {

void install_helper_window(App& app) {
    auto make = [&app] {
        // Closing destroys the window; the next open makes it anew.
        auto* w = new WebWindow(app, "helper", QStringLiteral("Remote Helper - Kelpford"));
        w->setAttribute(Qt::WA_DeleteOnClose);
        // Only the program's own pages may load here.
        w->navigation_filter = [](const QUrl& url) { return is_app_url(url); };
        w->resize(560, 780);
        w->setMinimumSize(400, 520);
        w->load_page("helper.html");
        return w;
    };
    app.windows.add("helper", {make, /*takes_focus=*/true});
}

}  // namespace kf::shell
