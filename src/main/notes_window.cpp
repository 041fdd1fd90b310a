#include "main/notes_window.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "main/web_window.h"
#include "notes/start.h"

namespace kf::shell {

QPoint notes_window_position(int screen_width) { return QPoint(std::max(0, screen_width - 400), 24); }

namespace {

// The notes window's close request: refused while a recording runs.
bool on_notes_window_event(App& app) { return !app.notes || notes::notes_window_may_close(*app.notes); }

}  // namespace

void install_notes_window(App& app) {
    auto make = [&app] {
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
        // The program closes it when a session ends, and by then this rule lets it go.
        w->on_close_request = [&app](WebWindow&) { return on_notes_window_event(app); };
        w->load_page("notes.html");
        return w;
    };
    // Only shown when it is opened again: never brought forward with the focus.
    app.windows.add(notes::kNotesWindow, {make, /*takes_focus=*/false});
}

}  // namespace kf::shell
