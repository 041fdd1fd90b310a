#pragma once
// The main window "main": the start page, then the service's site; hides instead of closing.
#include <string>

#include <QUrl>

#include "main/app.h"
#include "main/page_table.h"

namespace kf::shell {

// The outside identity provider whose sign-in pages the service's site opens as pop-ups.
inline constexpr const char* kSignInHost = "login.microsoftonline.com";

// Registers the local page scheme. Must run before the QApplication exists.
void register_page_scheme();

// Creates window "main" on the start page (hidden when app.hidden); app.windows shows it.
void create_main_window(App& app);

enum class NewWindowAction { AllowPopup, OpenExternally, Deny };

// What happens when a page in the main window asks for a new window on `url`.
NewWindowAction decide_new_window(const QUrl& url, const std::string& site, const std::string& sign_in_host);

// The script that sends a window to site + "/" + page.
std::string navigation_script(const std::string& site, const std::string& page);

}  // namespace kf::shell
