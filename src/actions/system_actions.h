#pragma once
// System details, waiting updates and approved apps: the providers (programs, /proc) and the
// pure formatters that turn what they found into the action's result.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"
#include "actions/runner.h"

namespace kf::actions {

struct ApprovedApp {
    std::string_view package;  // the package manager's id
    std::string_view display_name;
};

inline constexpr std::array<ApprovedApp, 12> APPROVED_APPS{{
    {"Google.Chrome", "Google Chrome"},
    {"Mozilla.Firefox", "Firefox"},
    {"Google.ChromeRemoteDesktopHost", "Chrome Remote Desktop"},
    {"Zoom.Zoom", "Zoom"},
    {"Microsoft.Teams", "Microsoft Teams"},
    {"SlackTechnologies.Slack", "Slack"},
    {"Adobe.Acrobat.Reader.64-bit", "Adobe Acrobat Reader"},
    {"7zip.7zip", "7-Zip"},
    {"VideoLAN.VLC", "VLC media player"},
    {"Google.GoogleDrive", "Google Drive"},
    {"Dropbox.Dropbox", "Dropbox"},
    {"Notepad++.Notepad++", "Notepad++"},
}};

// Exact, case-sensitive lookup.
const ApprovedApp* find_approved_app(std::string_view package);

extern const std::string_view kSystemScript;
extern const std::string_view kWindowsUpdateScript;

// ---- system.info ----
// The message for the details object (the shape the Windows script prints).
std::string system_info_message(const json& details);
// The result for details that were read: the message, and the object unchanged as data.
ActionResult system_info_from_details(json details);
// The Windows provider: runs the system script and reads its JSON.
ActionResult system_info_windows();
// The Linux provider: the same object read from os-release, /proc and the mounted disks.
// `root` prefixes every file read (tests hand in a fake tree); disks are measured with
// statvfs on the mount points listed in `<root>/proc/self/mounts`, themselves under `root`.
json linux_system_details(const std::string& root = "");

// ---- updates.check ----
// Lines of a program's output: split at each line feed, a carriage return before it dropped.
class LineCursor {
public:
    explicit LineCursor(std::string_view text);
    std::optional<std::string_view> next();

private:
    std::string_view rest_;
    bool done_ = false;
};

// The next row of the package manager's upgrade table, or nothing when the table has ended.
// Call it with the cursor just past the table's dash line.
std::optional<std::string> next_upgrade_row(LineCursor& lines);

struct UpgradeRows {
    bool table_found = false;  // a dash line of the upgrade table was seen
    std::vector<std::string> rows;
};
UpgradeRows parse_upgrade_rows(std::string_view winget_stdout);

// Both programs' results turned into the action's output (never an error).
ActionResult updates_check_from(const ProgramResult& windows_update, const ProgramResult& winget);

// ---- apps.install / apps.update ----
ActionResult app_result_from(bool install, const ApprovedApp& app, const ProgramResult& run);

}  // namespace kf::actions
