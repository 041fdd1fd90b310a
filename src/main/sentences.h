#pragma once
// What the shell says to the person (notifications) and to its pages (command failures), in
// one place so the wording stays consistent and is reviewed together.
#include <string>

namespace kf::shell {

// The first time the main window is closed to the tray.
inline constexpr const char* kTrayHintTitle = "Kelpford is still running";
inline constexpr const char* kTrayHintBody =
    "Your team keeps working. Find it by the clock (tray); right-click to quit.";

// Update checks (a manual check tells every outcome; a failed install is told always).
inline constexpr const char* kCheckFailedTitle = "Couldn't check for updates";
inline constexpr const char* kCheckFailedBody = "Check your internet connection and try again.";
inline constexpr const char* kUpToDateTitle = "You're up to date";
inline std::string up_to_date_body(const std::string& version) {
    return "Kelpford " + version + " is the latest version.";
}
inline constexpr const char* kUpdatingTitle = "Updating Kelpford";
inline std::string updating_body(const std::string& version) { return "Installing version " + version + "\u2026"; }
inline constexpr const char* kUpdateFailedTitle = "Update failed";
inline constexpr const char* kUpdateFailedBody = "Couldn't install the update. It will try again later.";

// Page commands.
inline constexpr const char* kCommandInternalError = "The command could not be completed because of an internal error.";
inline constexpr const char* kCommandShuttingDown =
    "The command could not be started because the program is shutting down.";
inline constexpr const char* kAddressNotOpened = "The address could not be opened in the browser.";
inline std::string arguments_too_large(const std::string& command) {
    return "The arguments for command " + command + " are larger than a page may send.";
}
inline std::string url_not_allowed(const std::string& url) { return "Not allowed to open url " + url; }
// A command whose feature is not built into this program.
inline std::string feature_not_available(const std::string& command) {
    return "This feature is not available in this version of Kelpford (" + command + ").";
}

// The screen picture.
inline constexpr const char* kNoScreen = "There is no screen to capture.";
inline constexpr const char* kScreenNotCaptured = "The screen could not be captured.";
inline constexpr const char* kScreenshotNotEncoded = "The screenshot could not be encoded.";

// Why the tray could not be built (the start-up ends with it).
inline constexpr const char* kTrayNoIcon = "app icon";
inline std::string tray_item_not_made(const std::string& id) { return "tray menu item " + id; }

}  // namespace kf::shell
