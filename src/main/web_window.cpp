#include "main/web_window.h"

#include <algorithm>
#include <map>
#include <vector>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "build_config.h"
#include "common/known_folders.h"
#include "main/app_context.h"
#include "main/bridge.h"
#include "main/content_security.h"
#include "main/page_api.h"
#include "main/scheme_handler.h"
#include "main/qt_text.h"

namespace kf::shell {

namespace {

std::map<std::string, QPointer<WebWindow>>& windows() {
    static std::map<std::string, QPointer<WebWindow>> w;
    return w;
}

std::unique_ptr<WebShellConfig>& shell_config() {
    static std::unique_ptr<WebShellConfig> c;
    return c;
}

// Lives until the process ends: pages must never outlive their profile.
QWebEngineProfile* g_profile = nullptr;

}  // namespace

namespace {
// A page that asks its window before each navigation.
class FilteredPage : public QWebEnginePage {
public:
    FilteredPage(QWebEngineProfile* profile, QObject* parent, WebWindow* window)
        : QWebEnginePage(profile, parent), window_(window) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
        if (window_ && window_->navigation_filter && !window_->navigation_filter(url)) return false;
        return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
    }
    // A page's questions and notices come in a box named after its window, as the program's
    // own; the engine's default box is titled "Javascript Confirm - " and the page's address.
    bool javaScriptConfirm(const QUrl&, const QString& message) override {
        return ask(QMessageBox::Question, message, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    }
    void javaScriptAlert(const QUrl&, const QString& message) override {
        ask(QMessageBox::Information, message, QMessageBox::Ok);
    }

private:
    int ask(QMessageBox::Icon icon, const QString& message, QMessageBox::StandardButtons buttons) {
        QWidget* parent = window_.data();
        QMessageBox box(icon, parent ? parent->windowTitle() : QStringLiteral("Kelpford"), message, buttons, parent);
        // The page chose the text: shown as it is, never read as markup.
        box.setTextFormat(Qt::PlainText);
        return box.exec();
    }

    QPointer<WebWindow> window_;
};
}  // namespace

WebShellConfig web_shell_config(const App& app) {
    WebShellConfig c;
    if (app.context) {
        c.pages = app.context->page_table;
        c.access = app.context->command_access;
        c.policy = app.context->config.content_security_policy;
        c.site = app.context->config.site;
        c.page_api_scripts = app.context->page_api_scripts;
    }
    std::string site = KF_SITE;
    while (!site.empty() && site.back() == '/') site.pop_back();
    if (c.site.empty()) c.site = site;
    if (!c.pages) c.pages = std::make_shared<const PageTable>(compiled_page_table());
    if (!c.access) c.access = std::make_shared<const CommandAccess>(build_command_access(c.site));
    if (c.policy.empty()) c.policy = content_security_policy(c.site);
    if (c.page_api_scripts.empty()) c.page_api_scripts = page_api_scripts();
    if (auto dir = local_app_dir()) c.storage_dir = (*dir / "web").string();
    return c;
}

void init_web_shell(const WebShellConfig& config) {
    if (shell_config()) return;
    shell_config() = std::make_unique<WebShellConfig>(config);
    if (config.storage_dir.empty()) {
        g_profile = new QWebEngineProfile();  // in memory only
    } else {
        // The engine makes its default folders under the application's name as soon as a
        // stored profile exists, before the paths below apply. Under the identifier they
        // fall inside the program's own data folder instead of a stray "Kelpford" one.
        const QString name = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(qt_text(kAppId));
        g_profile = new QWebEngineProfile(QStringLiteral("kelpford"));
        QCoreApplication::setApplicationName(name);
        g_profile->setPersistentStoragePath(QString::fromStdString(config.storage_dir));
        g_profile->setCachePath(QString::fromStdString(config.storage_dir + "/cache"));
    }
    g_profile->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(config.pages, config.policy, g_profile));
}

const WebShellConfig& web_shell() { return *shell_config(); }
QWebEngineProfile* web_profile() { return g_profile; }

QUrl local_page_url(const std::string& path) {
    QUrl u;
    u.setScheme(QString::fromLatin1(kPageScheme));
    u.setHost(QString::fromLatin1(kPageHost));
    u.setPath(QStringLiteral("/") + QString::fromStdString(path));
    return u;
}

bool is_app_url(const QUrl& url) {
    // Embedded pages are served only from the program's own page origin.
    return url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String(kPageHost);
}

WebWindow::WebWindow(App& app, std::string label, const QString& title) : app_(app), label_(std::move(label)) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QWebEngineView(this);
    auto* page = new FilteredPage(g_profile, view_, this);
    install_page_api(page, web_shell().page_api_scripts);
    channel_ = new PageChannel(app_, label_, page, web_shell().access);
    view_->setPage(page);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu* menu = build_context_menu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(view_->mapToGlobal(pos));
    });
    layout->addWidget(view_);
    windows()[label_] = this;
}

WebWindow::~WebWindow() {
    auto it = windows().find(label_);
    if (it != windows().end() && (it->second == this || it->second.isNull())) windows().erase(it);
}

QWebEnginePage* WebWindow::page() const { return view_->page(); }

void WebWindow::load_page(const std::string& path) { view_->load(local_page_url(path)); }

void WebWindow::bring_forward() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

QMenu* WebWindow::build_context_menu() {
    QMenu* menu = view_->createStandardContextMenu();
    QWebEnginePage* p = view_->page();
    // Nothing here saves pages or takes downloads, shows page source or has tabs.
    std::vector<QAction*> unused;
    for (auto action :
         {QWebEnginePage::SavePage, QWebEnginePage::ViewSource, QWebEnginePage::InspectElement,
          QWebEnginePage::DownloadLinkToDisk, QWebEnginePage::DownloadImageToDisk, QWebEnginePage::DownloadMediaToDisk,
          QWebEnginePage::OpenLinkInNewTab, QWebEnginePage::OpenLinkInNewBackgroundTab})
        unused.push_back(p->action(action));
    if (!opens_new_windows) unused.push_back(p->action(QWebEnginePage::OpenLinkInNewWindow));
    for (QAction* a : menu->actions())
        if (std::find(unused.begin(), unused.end(), a) != unused.end()) menu->removeAction(a);
    if (extend_context_menu) extend_context_menu(*menu);
    // No separator at either end or twice in a row once items are gone.
    QAction* previous = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() && (!previous || previous->isSeparator())) {
            menu->removeAction(a);
            continue;
        }
        previous = a;
    }
    if (previous && previous->isSeparator()) menu->removeAction(previous);
    return menu;
}

void WebWindow::closeEvent(QCloseEvent* event) {
    if (on_close_request && !on_close_request(*this)) {
        event->ignore();
        return;
    }
    event->accept();
}

WebWindow* find_web_window(const std::string& label) {
    auto it = windows().find(label);
    return it == windows().end() ? nullptr : it->second.data();
}

}  // namespace kf::shell
