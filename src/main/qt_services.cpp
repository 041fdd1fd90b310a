#include "main/qt_services.h"

#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QUrl>
#include <QtMath>

#include <algorithm>

#include "main/app_context.h"
#include "main/sentences.h"
#include "main/qt_text.h"
#include "main/tray.h"
#include "platform/notifications.h"

namespace kf::shell {

QDBusMessage notification_message(const std::string& title, const std::string& body) {
    QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                    "org.freedesktop.Notifications", "Notify");
    // The sender is the application by its identifier, the name of its desktop entry.
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), qt_text(kAppId));
    m << QStringLiteral("Kelpford") << uint(0) << qt_text(kAppId) << QString::fromStdString(title)
      << QString::fromStdString(body) << QStringList() << hints << int(-1);
    return m;
}

namespace {
bool on_main_thread() { return QThread::currentThread() == qApp->thread(); }

template <class F>
auto run_on_main(Runtime& rt, F f) -> decltype(f()) {
    if (on_main_thread()) return f();
    return rt.call_on_main(std::move(f));
}

class DbusNotifier final : public platform::Notifier {
public:
    explicit DbusNotifier(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
    void notify(const std::string& title, const std::string& body) override {
        auto send = [title, body] {
            // Fire and forget: no notification daemon simply means no notification.
            QDBusConnection::sessionBus().asyncCall(notification_message(title, body));
        };
        if (on_main_thread()) send();
        else rt_->post_to_main(send);
    }

private:
    std::shared_ptr<Runtime> rt_;
};

// Notifications as messages of the program's tray icon, which the system shows as its own
// notifications. Before the icon is built, or without one, nothing is shown.
class TrayNotifier final : public platform::Notifier {
public:
    explicit TrayNotifier(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
    void notify(const std::string& title, const std::string& body) override {
        auto send = [title, body] {
            if (QSystemTrayIcon* icon = tray_icon())
                icon->showMessage(QString::fromStdString(title), QString::fromStdString(body), icon->icon(),
                                  kTrayMessageMs);
        };
        if (on_main_thread()) send();
        else rt_->post_to_main(send);
    }

private:
    static constexpr int kTrayMessageMs = 10'000;
    std::shared_ptr<Runtime> rt_;
};

class QtDialogs final : public platform::Dialogs {
public:
    explicit QtDialogs(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
    bool ask(const std::string& title, const std::string& message, const std::string& yes_label,
             const std::string& no_label) override {
        return run_on_main(*rt_, [&] {
            QMessageBox box;
            box.setWindowTitle(QString::fromStdString(title));
            // The message may carry text a page chose (a meeting's title): shown as it is, never
            // read as markup that could hide the rest of the question or add a link.
            box.setTextFormat(Qt::PlainText);
            box.setText(QString::fromStdString(message));
            box.setIcon(QMessageBox::Question);
            auto* yes = box.addButton(QString::fromStdString(yes_label), QMessageBox::YesRole);
            auto* no = box.addButton(QString::fromStdString(no_label), QMessageBox::NoRole);
            box.setDefaultButton(no);
            box.setEscapeButton(no);
            box.setWindowFlag(Qt::WindowStaysOnTopHint);
            box.exec();
            return box.clickedButton() == yes;
        });
    }
    platform::PickedFolder pick_folder(const std::string& title) override {
        // The dialog runs its own event loop on the main thread; the caller, a blocking-pool
        // thread, waits for the answer.
        return run_on_main(*rt_, [&]() -> platform::PickedFolder {
            // It opens in the person's home folder, where their files are, not wherever the
            // program happened to be started from.
            QString dir = QFileDialog::getExistingDirectory(nullptr, QString::fromStdString(title), QDir::homePath());
            platform::PickedFolder out;
            if (dir.isEmpty()) return out;
            // Only a local folder is a place the file tasks can work in.
            if (!QDir::isAbsolutePath(dir)) {
                out.kind = platform::PickedFolder::Kind::NotAPath;
                return out;
            }
            out.kind = platform::PickedFolder::Kind::Chosen;
            // The dialog answers with forward slashes everywhere; the person reads (and the
            // activity log records) the path as their system writes it.
            out.path = QDir::toNativeSeparators(dir).toStdString();
            return out;
        });
    }

private:
    std::shared_ptr<Runtime> rt_;
};

class QtOpener final : public platform::Opener {
public:
    explicit QtOpener(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
    bool open_url(const std::string& url) override {
        return run_on_main(*rt_, [&] { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
    }

private:
    std::shared_ptr<Runtime> rt_;
};

class QtScreen final : public platform::Screen {
public:
    explicit QtScreen(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
    // The whole desktop: every screen in its place, scaled down to at most 1,600 pixels wide,
    // as a JPEG of quality 70.
    std::optional<platform::ScreenImage> grab_primary(std::string* error) override {
        return run_on_main(*rt_, [&]() -> std::optional<platform::ScreenImage> {
            const QList<QScreen*> screens = QGuiApplication::screens();
            if (screens.isEmpty()) {
                if (error) *error = kNoScreen;
                return std::nullopt;
            }
            QRect desktop;
            for (QScreen* s : screens) desktop |= s->geometry();
            // Drawn in device pixels at the largest scale any screen uses, so none is blurred.
            qreal scale = 1.0;
            for (QScreen* s : screens) scale = std::max(scale, s->devicePixelRatio());
            QImage whole(QSize(qCeil(desktop.width() * scale), qCeil(desktop.height() * scale)), QImage::Format_RGB32);
            whole.fill(Qt::black);
            QPainter painter(&whole);
            bool any = false;
            for (QScreen* s : screens) {
                QPixmap shot = s->grabWindow(0);
                if (shot.isNull()) continue;
                any = true;
                const QRect g = s->geometry();
                const QRectF target((g.x() - desktop.x()) * scale, (g.y() - desktop.y()) * scale, g.width() * scale,
                                    g.height() * scale);
                painter.drawPixmap(target, shot, QRectF(shot.rect()));
            }
            painter.end();
            if (!any) {
                if (error) *error = kScreenNotCaptured;
                return std::nullopt;
            }
            if (whole.width() > kMaxPictureWidth)
                whole = whole.scaledToWidth(kMaxPictureWidth, Qt::SmoothTransformation);
            QByteArray bytes;
            QBuffer buf(&bytes);
            buf.open(QIODevice::WriteOnly);
            if (!whole.save(&buf, "JPEG", kPictureQuality)) {
                if (error) *error = kScreenshotNotEncoded;
                return std::nullopt;
            }
            return platform::ScreenImage{bytes.toStdString(), whole.width(), whole.height()};
        });
    }

    static constexpr int kMaxPictureWidth = 1600;
    static constexpr int kPictureQuality = 70;

private:
    std::shared_ptr<Runtime> rt_;
};

class QtShell final : public platform::Shell {
public:
    explicit QtShell(App& app) : app_(app) {}
    void emit_event(const std::string& window, const std::string& event, const json& payload) override {
        post([this, window, event, payload] { app_.windows.send_event(window, event, payload); });
    }
    void set_tray_tooltip(const std::string& text) override {
        post([this, text] {
            if (app_.set_tray_tooltip) app_.set_tray_tooltip(text);
        });
    }
    void set_tray_item(const std::string& id, const std::string& text, std::optional<bool> checked,
                       std::optional<bool> enabled) override {
        post([this, id, text, checked, enabled] {
            if (app_.set_tray_item) app_.set_tray_item(id, text, checked, enabled);
        });
    }
    void show_main_window(const std::optional<std::string>& page) override {
        post([this, page] { app_.windows.show_main(page); });
    }
    void open_window(const std::string& label) override {
        post([this, label] { app_.windows.open(label); });
    }

    void close_window(const std::string& label) override {
        post([this, label] { app_.windows.close(label); });
    }

private:
    // Always queued, also from the main thread, so callers never re-enter window code.
    void post(std::function<void()> fn) { app_.services.runtime->post_to_main(std::move(fn)); }
    App& app_;
};
}  // namespace

std::shared_ptr<platform::Notifier> make_dbus_notifier(std::shared_ptr<Runtime> rt) {
    return std::make_shared<DbusNotifier>(std::move(rt));
}
std::shared_ptr<platform::Notifier> make_tray_notifier(std::shared_ptr<Runtime> rt) {
    return std::make_shared<TrayNotifier>(std::move(rt));
}
std::shared_ptr<platform::Notifier> make_notifier(std::shared_ptr<Runtime> rt) {
    if (platform::notifications_over_session_bus()) return make_dbus_notifier(std::move(rt));
    return make_tray_notifier(std::move(rt));
}
std::shared_ptr<platform::Dialogs> make_qt_dialogs(std::shared_ptr<Runtime> rt) {
    return std::make_shared<QtDialogs>(std::move(rt));
}
std::shared_ptr<platform::Opener> make_qt_opener(std::shared_ptr<Runtime> rt) {
    return std::make_shared<QtOpener>(std::move(rt));
}
std::shared_ptr<platform::Screen> make_qt_screen(std::shared_ptr<Runtime> rt) {
    return std::make_shared<QtScreen>(std::move(rt));
}
std::shared_ptr<platform::Shell> make_qt_shell(App& app) { return std::make_shared<QtShell>(app); }

void show_notification(const App& app, const std::string& title, const std::string& body) {
    if (app.services.notifier) app.services.notifier->notify(title, body);
}

void install_main_poster(Runtime& runtime) {
    runtime.set_main_poster(
        [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); });
}

}  // namespace kf::shell
