/*
 * Builds the tray icon and its context menu from a fixed list of item specs. The icon, the menu
 * and the actions by id are kept in one function-local static Tray. Each action's triggered signal
 * passes its id to on_tray_menu_event, which opens main-window pages through the shell service or
 * calls App's optional callbacks. build_tray also installs app.set_tray_item and
 * app.set_tray_tooltip so other parts can change items by id later. Until build_tray has run,
 * tray_icon returns null.
 */
#include "main/tray.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <map>

#include "main/app_context.h"
#include "platform/autostart.h"
#include "main/sentences.h"

namespace kf::shell {

namespace {
// items is keyed by spec id; separators have no entry.
struct Tray {
    QSystemTrayIcon* icon = nullptr;
    QMenu* menu = nullptr;
    std::map<std::string, QAction*> items;
};

// Function-local static, made on first use and kept for the whole run.
Tray& tray() {
    static Tray t;
    return t;
}

// The tray asks for the main window the way every other part does, through the shell.
void show_main_window(App& app, const std::optional<std::string>& page) {
    // Without a shell service, a click that asks for the window does nothing.
    if (app.services.shell) app.services.shell->show_main_window(page);
}
}  // namespace

// Entries with an empty id become separators. The four-field entries give check then enabled:
// helper_status and version are plain and greyed out, helper_pause is checkable but greyed out,
// and autostart is checkable and enabled.
std::vector<TrayItemSpec> tray_menu_spec(const std::string& version) {
    return {
        {"open", "Open Kelpford"},
        {"room", "Team Room"},
        {"approvals", "Approvals"},
        {"", ""},
        {"notes", "Take notes..."},
        {"meetings", "Meetings"},
        {"", ""},
        {"helper_status", "Remote Helper: not set up", false, false},
        {"helper", "Remote Helper..."},
        {"helper_pause", "Pause Remote Helper", true, false},
        {"", ""},
        {"autostart", platform::autostart_label(), true, true},
        {"updates", "Check for updates"},
        {"version", "Version " + version, false, false},
        {"", ""},
        {"quit", "Quit"},
    };
}

std::vector<TrayItemSpec> tray_menu_for(const AppContext& context) {
    return tray_menu_spec(update::format_semver(context.identity.version));
}

bool toggle_autostart(platform::Autostart& sw) {
    // On, or a switch that cannot be asked: the target is the other state ("on" when unknown).
    bool target = !(sw.state() == std::optional<bool>(true));
    if (target) sw.enable();
    else sw.disable();
    // Show what the switch reports now, whatever the platform did on its own.
    return sw.state().value_or(target);
}

void on_tray_menu_event(App& app, const std::string& id) {
    // Ids that match nothing here, including helper_status and version, do nothing.
    if (id == "open") {
        show_main_window(app, std::nullopt);
    } else if (id == "room") {
        show_main_window(app, "team-room.html");
    } else if (id == "approvals") {
        show_main_window(app, "audit.html");
    } else if (id == "meetings") {
        show_main_window(app, "meetings.html");
    } else if (id == "notes") {
        if (app.toggle_notes_from_tray) app.toggle_notes_from_tray();
    } else if (id == "helper") {
        if (app.open_helper_window) app.open_helper_window();
    } else if (id == "helper_pause") {
        if (app.tray_pause_toggle) app.tray_pause_toggle();
    } else if (id == "autostart") {
        if (!app.services.autostart) return;
        bool checked = toggle_autostart(*app.services.autostart);
        // The mark is set from the switch's answer, not from Qt's own toggle on click, so it shows
        // the real state.
        auto it = tray().items.find("autostart");
        if (it != tray().items.end()) it->second->setChecked(checked);
    } else if (id == "updates") {
        if (app.check_for_updates) app.check_for_updates(true);
    } else if (id == "quit") {
        QApplication::exit(0);
    }
}

QSystemTrayIcon* tray_icon() { return tray().icon; }

bool tray_host_available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

// Clicks on the tray icon itself.
void on_tray_icon_event(App& app, QSystemTrayIcon::ActivationReason reason) {
    // A left click (Trigger) brings the window; the menu opens on the right button only.
    if (reason == QSystemTrayIcon::Trigger) show_main_window(app, std::nullopt);
}

Result<void> build_tray(App& app) {
    auto& t = tray();
    // Checked before anything is created, so a missing icon leaves no menu behind.
    if (!app.context || !app.context->default_icon) return fail(kTrayNoIcon);
    t.menu = new QMenu();
    for (const auto& spec : tray_menu_for(*app.context)) {
        if (spec.id.empty()) {
            t.menu->addSeparator();
            continue;
        }
        auto* action = t.menu->addAction(QString::fromStdString(spec.text));
        // An early return keeps the menu and the actions made so far.
        if (!action) return fail(tray_item_not_made(spec.id));
        action->setCheckable(spec.check);
        action->setEnabled(spec.enabled);
        if (spec.id == "autostart" && app.services.autostart)
            action->setChecked(app.services.autostart->state().value_or(false));
        std::string id = spec.id;
        // app is captured by reference, so the App must outlive every action; each lambda keeps
        // its own copy of the id.
        QObject::connect(action, &QAction::triggered, [&app, id] { on_tray_menu_event(app, id); });
        t.items[spec.id] = action;
    }
    const auto& ic = *app.context->default_icon;
    // Stride is width × 4 for RGBA8888, so ic.rgba must hold width × height × 4 bytes.
    QImage img(ic.rgba.data(), static_cast<int>(ic.width), static_cast<int>(ic.height), static_cast<int>(ic.width * 4),
               QImage::Format_RGBA8888);
    // The QImage wraps ic.rgba without copying it; copy() gives the pixmap pixels of its own.
    t.icon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(img.copy())));
    t.icon->setToolTip(QStringLiteral("Kelpford"));
    t.icon->setContextMenu(t.menu);
    QObject::connect(t.icon, &QSystemTrayIcon::activated,
                     [&app](QSystemTrayIcon::ActivationReason reason) { on_tray_icon_event(app, reason); });
    t.icon->show();

    // An unknown id is ignored; nullopt for checked or enabled leaves that state as it is.
    app.set_tray_item = [](const std::string& id, const std::string& text, std::optional<bool> checked,
                           std::optional<bool> enabled) {
        auto it = tray().items.find(id);
        if (it == tray().items.end()) return;
        it->second->setText(QString::fromStdString(text));
        if (checked) it->second->setChecked(*checked);
        if (enabled) it->second->setEnabled(*enabled);
    };
    app.set_tray_tooltip = [](const std::string& text) {
        // Does nothing while no icon has been built.
        if (tray().icon) tray().icon->setToolTip(QString::fromStdString(text));
    };
    return {};
}

}  // namespace kf::shell
