#include "main/main_window.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include "common/json.h"
#include "main/bridge.h"
#include "main/first_run.h"
#include "main/qt_services.h"
#include "main/tray.h"
#include "main/web_window.h"
#include "main/sentences.h"

namespace kf::shell {

namespace {

void open_popup(QWebEngineNewWindowRequest& request);

// The main window's close request: it hides (or, without a tray, minimizes) and stays.
bool on_main_window_event(App& app, WebWindow& w) {
    if (!tray_host_available()) {
        // Nowhere to find a hidden window again (no notification area, as on a stock
        // GNOME): keep it in the task bar instead, and say nothing about a tray.
        w.showMinimized();
        return false;
    }
    w.hide();
    if (first_time_marker(app, "tray-hint-shown")) show_notification(app, kTrayHintTitle, kTrayHintBody);
    return false;  // the window stays; only the tray's Quit ends the program
}

// What the main window and its pop-ups do with a request for a new window.
void on_new_window(App& app, QWebEngineNewWindowRequest& request) {
    const auto& cfg = web_shell();
    switch (decide_new_window(request.requestedUrl(), cfg.site, cfg.sign_in_host)) {
        case NewWindowAction::AllowPopup: open_popup(request); break;
        case NewWindowAction::OpenExternally:
            if (app.services.opener)
                app.services.opener->open_url(request.requestedUrl().toString(QUrl::FullyEncoded).toStdString());
            break;
        case NewWindowAction::Deny: break;
    }
}

App* g_app = nullptr;

// A pop-up shares the main window's browsing data but gets no page API.
void open_popup(QWebEngineNewWindowRequest& request) {
    auto* view = new QWebEngineView();
    view->setAttribute(Qt::WA_DeleteOnClose);
    auto* page = new QWebEnginePage(web_profile(), view);
    view->setPage(page);
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, view, &QWidget::close);
    QObject::connect(page, &QWebEnginePage::newWindowRequested, view, [](QWebEngineNewWindowRequest& r) {
        if (g_app) on_new_window(*g_app, r);
    });
    QObject::connect(page, &QWebEnginePage::titleChanged, view, &QWidget::setWindowTitle);
    const QRect geometry = request.requestedGeometry();
    view->resize(geometry.isValid() && geometry.width() > 100 ? geometry.size() : QSize(520, 680));
    request.openIn(page);
    view->show();
}

// Without a tray the tray's Quit is out of reach, and a page can cancel its own context menu:
// the window itself then offers Quit, in a menu bar and as Ctrl+Q, which no page sees first.
// Whether a tray is there is asked again whenever the window comes up, since a tray can
// appear or go away while the program runs.
class TraylessQuit : public QObject {
public:
    explicit TraylessQuit(QWidget* window) : QObject(window), bar_(new QMenuBar(window)) {
        quit_ = new QAction(QStringLiteral("Quit Kelpford"), window);
        quit_->setShortcut(QKeySequence::Quit);
        quit_->setShortcutContext(Qt::WindowShortcut);
        QObject::connect(quit_, &QAction::triggered, [] { QApplication::exit(0); });
        window->addAction(quit_);
        bar_->addMenu(QStringLiteral("&Kelpford"))->addAction(quit_);
        window->layout()->setMenuBar(bar_);
        follow_tray();
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::WindowActivate:
            case QEvent::WindowStateChange: follow_tray(); break;
            default: break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void follow_tray() {
        const bool tray = tray_host_available();
        bar_->setVisible(!tray);
        quit_->setEnabled(!tray);
    }

    QMenuBar* bar_;
    QAction* quit_ = nullptr;
};

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the pages need a secure context. Not marked local: the engine then refuses
    // every network request of the page, and the start page must reach the service.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

std::string navigation_script(const std::string& site, const std::string& page) {
    return "window.location.href = " + json(site + "/" + page).dump() + ";";
}

NewWindowAction decide_new_window(const QUrl& url, const std::string& site, const std::string& sign_in_host) {
    const QUrl s(QString::fromStdString(site));
    const QString host = url.host();
    const QString service_host = s.host();
    const QString scheme = url.scheme();
    // Pop-ups share the main window's sign-in, so they stay on the site's own scheme (https).
    if (!service_host.isEmpty() && host == service_host && scheme == s.scheme()) return NewWindowAction::AllowPopup;
    if (scheme == QLatin1String("about")) return NewWindowAction::AllowPopup;
    if ((host == QString::fromStdString(sign_in_host) ||
         (!service_host.isEmpty() && host.endsWith("." + service_host))) &&
        scheme == QLatin1String("https"))
        return NewWindowAction::AllowPopup;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto"))
        return NewWindowAction::OpenExternally;
    return NewWindowAction::Deny;
}

void create_main_window(App& app) {
    g_app = &app;
    init_web_shell(web_shell_config(app));
    auto* window = new WebWindow(app, "main", QStringLiteral("Kelpford"));
    window->resize(1200, 820);
    window->setMinimumSize(420, 560);
    window->opens_new_windows = true;
    window->on_close_request = [&app](WebWindow& w) { return on_main_window_event(app, w); };
    window->extend_context_menu = [](QMenu& menu) {
        // Without a tray the tray's Quit is out of reach: the window offers it.
        if (tray_host_available()) return;
        menu.addSeparator();
        QObject::connect(menu.addAction(QStringLiteral("Quit Kelpford")), &QAction::triggered,
                         [] { QApplication::exit(0); });
    };
    QObject::connect(window->page(), &QWebEnginePage::newWindowRequested, window,
                     [&app](QWebEngineNewWindowRequest& r) { on_new_window(app, r); });
    new TraylessQuit(window);
    window->load_page("index.html");
    if (!app.hidden) {
        window->show();
    } else if (!tray_host_available()) {
        // Hidden with no tray to find it by (a login start, or the restart after an update,
        // on a desktop without a tray): it waits minimised in the task bar instead.
        window->showMinimized();
    }
}

}  // namespace kf::shell
