#pragma once
// The program's web-view windows: one shared browsing profile serving the embedded pages,
// each window with the page API and its own command permissions by label.
#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include "main/app.h"
#include "main/command_access.h"
#include "main/main_window.h"
#include "main/page_table.h"

class QMenu;
class QWebEngineProfile;
class QWebEngineView;
class QWebEnginePage;

namespace kf::shell {

class PageChannel;

struct WebShellConfig {
    std::shared_ptr<const PageTable> pages;
    std::shared_ptr<const CommandAccess> access;
    std::string policy;  // the policy before its per-load amendment
    std::string site;    // the service's site, no trailing slash
    std::string sign_in_host = kSignInHost;
    std::vector<std::string> page_api_scripts;
    std::string storage_dir;  // the profile's storage; empty keeps browsing data in memory
};

// Taken from app.context when set, else built from the compiled-in values.
WebShellConfig web_shell_config(const App& app);

// Sets up the shared profile once (later calls keep the first configuration).
void init_web_shell(const WebShellConfig& config);
const WebShellConfig& web_shell();
QWebEngineProfile* web_profile();

// The address of an embedded page: kelpford-app://local/<path>.
QUrl local_page_url(const std::string& path);
// The navigation filter of the program's own windows: only the embedded pages may load.
bool is_app_url(const QUrl& url);

class WebWindow : public QWidget {
public:
    WebWindow(App& app, std::string label, const QString& title);
    ~WebWindow() override;

    const std::string& label() const { return label_; }
    QWebEngineView* view() const { return view_; }
    QWebEnginePage* page() const;
    PageChannel* channel() const { return channel_; }
    void load_page(const std::string& path);
    // Shows the window un-minimised, raised and with the focus: asked for by the person (a
    // tray click, a link, a second start), it must not stay behind another window.
    void bring_forward();

    // Asked on every close request; return false to keep the window open. Unset: closes.
    std::function<bool(WebWindow&)> on_close_request;
    // Asked before every navigation of the window's page; false refuses it. Unset: all allowed.
    std::function<bool(const QUrl&)> navigation_filter;
    // Whether the window acts on a page's request for a new window ("Open link in new
    // window" is offered only then).
    bool opens_new_windows = false;
    // Adds the window's own items to the page's context menu.
    std::function<void(QMenu&)> extend_context_menu;

    // The page's context menu as it is offered at `pos`: the engine's standard items
    // without those that do nothing here (saving, downloads, page source, tabs).
    QMenu* build_context_menu();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    App& app_;
    std::string label_;
    QWebEngineView* view_ = nullptr;
    PageChannel* channel_ = nullptr;
};

// The open window with this label, if any.
WebWindow* find_web_window(const std::string& label);

}  // namespace kf::shell
