#include "main/app_windows.h"

#include <QWebEnginePage>

#include "main/bridge.h"
#include "main/main_window.h"
#include "main/page_table.h"
#include "main/web_window.h"

namespace kf::shell {

void AppWindows::add(const std::string& label, Kind kind) { kinds_[label] = std::move(kind); }

void AppWindows::open(const std::string& label) {
    if (label == "main") return show_main(std::nullopt);
    auto kind = kinds_.find(label);
    if (kind == kinds_.end() || !kind->second.make) return;
    WebWindow* w = find_web_window(label);
    if (!w) w = kind->second.make();
    if (!w) return;
    // Opened from a link or a second start, it comes forward too, not behind the main window.
    if (kind->second.takes_focus) w->bring_forward();
    else w->show();
}

void AppWindows::close(const std::string& label) {
    if (WebWindow* w = find_web_window(label)) w->close();
}

void AppWindows::show_main(const std::optional<std::string>& page) {
    WebWindow* w = find_web_window("main");
    if (!w) return;
    if (page) {
        QWebEnginePage* p = w->page();
        const QUrl current = p->url();
        if (current.isEmpty() || current.scheme() == QLatin1String(kPageScheme)) {
            // Still on the start page (or before it): a script there could lose the race
            // with the start page's own hand-over, so load the page directly.
            p->setUrl(QUrl(QString::fromStdString(web_shell().site + "/" + *page)));
        } else {
            p->runJavaScript(QString::fromStdString(navigation_script(web_shell().site, *page)));
        }
    }
    w->bring_forward();
}

void AppWindows::send_event(const std::string& label, const std::string& event, const json& payload) {
    if (WebWindow* w = find_web_window(label)) w->channel()->emit_event(event, payload);
}

}  // namespace kf::shell
