#include "main/main_window.h"

#include <QWebEngineUrlScheme>

#include "common/json.h"

namespace kf::shell {

void register_page_scheme() {
    QWebEngineUrlScheme scheme(kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the pages need a secure context. Local: pages of the web cannot link to,
    // frame or fetch the program's own pages.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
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
    if ((host == QString::fromStdString(sign_in_host) || (!service_host.isEmpty() && host.endsWith("." + service_host))) &&
        scheme == QLatin1String("https"))
        return NewWindowAction::AllowPopup;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("mailto"))
        return NewWindowAction::OpenExternally;
    return NewWindowAction::Deny;
}

void create_main_window(App& app) { (void)app; }

}  // namespace kf::shell
