#pragma once
// What the catalogue's actions say to the person and the team, in one place, so that the
// same event always reads the same way. Sentences built around a value are next to the
// formatter that fills them in; those the actions return as their error are here too.
#include <string>
#include <string_view>

namespace kf::actions {

inline constexpr const char* kNameMissing = "name is missing";
inline constexpr const char* kAddressMissing = "address is missing";
inline constexpr const char* kPackageMissing = "package is missing";
inline constexpr const char* kUrlMissing = "url is missing";
inline constexpr const char* kPictureFailed = "Could not take the picture.";
inline constexpr const char* kPictureTooLarge = "The picture was too large to send.";
inline constexpr const char* kPictureTaken = "Took a picture of the screen.";
inline constexpr const char* kWingetMissing = "winget (the Windows app installer) is not available on this computer.";
inline constexpr const char* kNoPrinters = "No printers are installed on this computer.";
inline constexpr const char* kCouldNotListPrinters = "Could not list the printers.";
inline constexpr const char* kNoNameCache =
    "This computer keeps no saved internet addresses, so there was nothing to clear.";
inline constexpr const char* kNameCacheCleared = "Cleared the saved internet addresses.";
inline constexpr const char* kOnlyPublicPages = "Only public https:// web pages can be opened.";
inline constexpr const char* kCouldNotOpenBrowser = "Could not open the browser.";
inline constexpr const char* kNoNetworkConnections = "This computer has no network connections.";
inline constexpr const char* kCouldNotReadConnections = "Could not read the network connections.";
inline constexpr const char* kOfficeAddressOnly =
    "Only one address on the office network can be checked (like 192.168.1.50).";
inline constexpr const char* kNotOnNetwork = "This computer is not connected to a network right now.";
inline constexpr const char* kCouldNotReadSharing = "Could not read the sharing settings.";
inline constexpr const char* kNotOnWifi = "This computer is not on Wi-Fi right now.";
inline constexpr const char* kWifiNameUnreadable =
    "Could not read the name of the Wi-Fi network, so it was left connected.";
inline constexpr const char* kDetailsUnreadable = "Could not read the computer's details.";
inline constexpr const char* kPrinterServiceSentence =
    "Could not list the printers; the printer service may be stopped (\"Restart the printer service\" fixes that).";

// Running a program for an action.
inline constexpr std::string_view kTooLongSentence = "It took too long and was stopped.";
// Put after a standard stream that was cut at its limit.
inline constexpr std::string_view kOutputCutNote = "\n[output cut off after 16 MiB]";
// `reason` is the system's text.
inline std::string could_not_start(std::string_view program, std::string_view reason) {
    return "Could not start " + std::string(program) + ": " + std::string(reason);
}

// `system` is the name of the operating system that asks ("Windows").
inline std::string not_allowed_when_asked(std::string_view system) {
    return "The person at the computer did not allow it when " + std::string(system) + " asked.";
}
inline std::string spooler_did_not_restart(std::string_view output) {
    return "The printer service did not restart. " + std::string(output);
}
inline std::string not_an_approved_app(std::string_view package) {
    return "\"" + std::string(package) + "\" is not on this computer's list of approved apps.";
}
inline std::string startup_app_for_every_user(std::string_view name, std::string_view hint) {
    return "\"" + std::string(name) + "\" is set up for every user of this computer, which needs an administrator." +
           std::string(hint);
}
inline std::string no_such_startup_app(std::string_view name) {
    return "There is no startup app called \"" + std::string(name) + "\" on this computer.";
}
inline std::string wifi_not_reconnected(std::string_view system, std::string_view profile, std::string_view output) {
    return "Asked " + std::string(system) + " to reconnect to \"" + std::string(profile) +
           "\" but it is not connected yet. " + std::string(output);
}

}  // namespace kf::actions
