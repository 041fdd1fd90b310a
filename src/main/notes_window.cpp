#include "main/notes_window.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "main/helpers.h"
#include "main/web_window.h"
#include "notes/start.h"

namespace kf::shell {

QPoint notes_window_position(int screen_width) { return QPoint(std::max(0, screen_width - 400), 24); }

void install_notes_window(App& app) {
    register_window_opener(notes::kNotesWindow, [&app] {
        if (WebWindow* w = find_web_window(notes::kNotesWindow)) {
            w->show();  // only shown: never brought forward with the focus
            return;
        }
        auto* w = new WebWindow(app, notes::kNotesWindow, QStringLiteral("AI notes on - Kelpford"));
        // Closing destroys the window; the next session makes it anew.
        w->setAttribute(Qt::WA_DeleteOnClose);
        // It must not take the keyboard from the meeting the person is typing in.
        w->setAttribute(Qt::WA_ShowWithoutActivating);
        w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
        w->setFixedSize(380, 236);  // fixed: neither resizable nor maximisable
        w->page()->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
        // The notice's copy button writes to the clipboard.
        w->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
        if (QScreen* screen = QGuiApplication::primaryScreen())
            w->move(notes_window_position(screen->geometry().width()));
        // Only the program's own pages may load here.
        w->navigation_filter = [](const QUrl& url) { return is_app_url(url); };
        w->on_close_request = [&app](WebWindow&) { return !app.notes || notes::notes_window_may_close(*app.notes); };
        w->load_page("notes.html");
        w->show();
    });
    auto previous_close = app.close_window;
    app.close_window = [previous_close](const std::string& label) {
        if (label == notes::kNotesWindow) {
            // The session has ended by now, so the close rule lets it go.
            if (WebWindow* w = find_web_window(label)) w->close();
            return;
        }
        if (previous_close) previous_close(label);
    };
}

}  // namespace kf::shell
