/*
 * Reads system details, checks for waiting updates and installs or upgrades approved apps by
 * running PowerShell scripts and winget. Pure formatters (system_info_message, parse_upgrade_rows,
 * updates_check_from, app_result_from) work on results handed to them, apart from the runs, so
 * tests can give them fixed ProgramResults. For updates, LineCursor splits winget's output,
 * parse_upgrade_rows advances it past the table's dash line, and next_upgrade_row then yields rows
 * until the table ends.
 */
#include "actions/system_actions.h"

#include <fstream>
#include <set>
#include <sstream>

#include "actions/catalogue.h"
#include "actions/operations.h"
#include "actions/sentences.h"
#include "common/text.h"

namespace kf::actions {

// The script prints one compressed JSON object. Sizes are divided into GB and rounded to one
// decimal; FreePhysicalMemory is counted in kilobytes, hence /1MB.
const std::string_view kSystemScript =
    "$os=Get-CimInstance Win32_OperatingSystem;$cs=Get-CimInstance Win32_ComputerSystem;"
    "$cpu=(Get-CimInstance Win32_Processor | Select-Object -First 1).Name;"
    "$disks=@(Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3' | ForEach-Object { [ordered]@{"
    "drive=$_.DeviceID;size_gb=[math]::Round($_.Size/1GB,1);free_gb=[math]::Round($_.FreeSpace/1GB,1)} });"
    "[ordered]@{os=$os.Caption;version=$os.Version;computer=$env:COMPUTERNAME;cpu=$cpu;"
    "memory_gb=[math]::Round($cs.TotalPhysicalMemory/1GB,1);"
    "free_memory_gb=[math]::Round($os.FreePhysicalMemory/1MB,1);"
    "uptime_hours=[math]::Round(((Get-Date)-$os.LastBootUpTime).TotalHours,1);"
    "disks=$disks} | ConvertTo-Json -Depth 4 -Compress";

// A failed Windows Update search is caught into windows_error, so the script still prints a JSON
// object.
const std::string_view kWindowsUpdateScript =
    "$r=[ordered]@{}; try { $s=(New-Object -ComObject Microsoft.Update.Session).CreateUpdateSearcher();\n"
    "$res=$s.Search('IsInstalled=0 and IsHidden=0'); $r.windows=@($res.Updates | ForEach-Object { $_.Title }) } "
    "catch { $r.windows_error=$_.Exception.Message };\n"
    "$r | ConvertTo-Json -Depth 3 -Compress";

namespace {

// A value copied from the script's JSON, written as the JSON writer writes it.
std::string json_text(const json& obj, const char* key) {
    // A missing key yields the text "null". Numbers are printed as the JSON writer prints them,
    // while a string value would keep its quotes.
    const json* m = find_member(obj, key);
    return m ? m->dump() : "null";
}

}  // namespace

const ApprovedApp* find_approved_app(std::string_view package) {
    // Linear scan with exact, case-sensitive comparison; unknown packages give nullptr.
    for (const auto& app : APPROVED_APPS)
        if (app.package == package) return &app;
    return nullptr;
}

// ---------------------------------------------------------------- system.info

std::string system_info_message(const json& d) {
    const std::string os = string_member(d, "os").value_or("Windows");
    std::string disks;
    const json* list = find_member(d, "disks");
    // A non-array or empty disks member is treated as absent and reported as "disk unknown".
    if (list && (!list->is_array() || list->empty())) list = nullptr;
    if (list) {
        for (const auto& disk : *list) {
            if (!disks.empty()) disks += ", ";
            const std::string drive = string_member(disk, "drive").value_or("?");
            // A disk {"drive":"C:","free_gb":12.5,"size_gb":237.9} becomes "C: 12.5 GB free of
            // 237.9 GB". A disk with no drive string shows "?".
            disks += drive + " " + json_text(disk, "free_gb") + " GB free of " + json_text(disk, "size_gb") + " GB";
        }
    } else {
        disks = "disk unknown";
    }
    return os + ", " + json_text(d, "memory_gb") + " GB memory (" + json_text(d, "free_memory_gb") + " GB free), " +
           disks + "; on for " + json_text(d, "uptime_hours") + " hours.";
}

ActionResult system_info_from_details(json details) {
    ActionOutput out;
    out.message = system_info_message(details);
    out.data = std::move(details);
    return ActionResult(std::move(out));
}

ActionResult system_info_windows() {
    // The same sentence serves as both the non-JSON lead and the exit-code sentence. A runner
    // error passes unchanged, and the run is limited to 90 seconds.
    auto script = read_script_json(run_powershell(std::string(kSystemScript), {}, 90), kDetailsUnreadable,
                                   kDetailsUnreadable);
    if (!script) return script.failure();
    return system_info_from_details(std::move(*script));
}

// ---------------------------------------------------------------- updates.check

LineCursor::LineCursor(std::string_view text) : rest_(text) {}

std::optional<std::string_view> LineCursor::next() {
    // Text ending in a line feed yields a final empty line, and empty text yields one empty line.
    // After the last piece, every call returns nothing.
    if (done_) return std::nullopt;
    auto lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    if (lf == std::string_view::npos) {
        done_ = true;
    } else {
        rest_.remove_prefix(lf + 1);
    }
    // Only a carriage return just before the line feed is dropped. Inner ones stay for shown_part.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

namespace {

// What a console shows of a line that a progress spinner rewrote with carriage returns.
std::string_view shown_part(std::string_view line) {
    // "50%\r100%" gives "100%".
    auto cr = line.rfind('\r');
    return cr == std::string_view::npos ? line : line.substr(cr + 1);
}

bool is_dash_line(std::string_view line) {
    auto first = line.find_first_not_of(" \t");
    // The first non-blank characters must be three dashes.
    return first != std::string_view::npos && line.substr(first, 3) == "---";
}

bool is_upgrade_count_line(std::string_view line) {
    return line.find("upgrades available") != std::string_view::npos ||
           line.find("upgrade available") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> next_upgrade_row(LineCursor& lines) {
    while (auto raw = lines.next()) {
        std::string row = trim_ascii(shown_part(*raw));
        // The upgrade count line is skipped rather than ending the table.
        if (is_upgrade_count_line(row)) continue;
        // A row of the table is a line of columns. The table ends at a blank line or at the
        // first sentence after it: the count of upgrades, the notes on packages whose version
        // is unknown or that are pinned, and the heading of the second table (packages that
        // need explicit targeting), in whatever language, all end in a full stop or colon.
        if (row.empty() || row.back() == '.' || row.back() == ':' || is_dash_line(row)) {
            // Draining the cursor makes every later call return nothing, which ends the caller's
            // loop.
            while (lines.next()) {
            }
            return std::nullopt;
        }
        return row;
    }
    return std::nullopt;
}

UpgradeRows parse_upgrade_rows(std::string_view winget_stdout) {
    UpgradeRows out;
    LineCursor lines(winget_stdout);
    bool second_table_heading = false;
    while (auto raw = lines.next()) {
        std::string_view line = shown_part(*raw);
        // This heading is checked only before the first dash line; seeing it there means the first
        // table is the explicit-targeting one.
        if (line.find("explicit targeting") != std::string_view::npos) second_table_heading = true;
        if (is_dash_line(line)) {
            out.table_found = true;
            break;
        }
    }
    // With no upgrade of its own, the output may hold only the second table: not updates.
    if (!out.table_found || second_table_heading) return out;
    while (auto row = next_upgrade_row(lines)) out.rows.push_back(std::move(*row));
    return out;
}

namespace {

// The package manager's answer when it found nothing to upgrade (some versions end with a
// non-zero code then and print no table).
bool says_nothing_to_upgrade(std::string_view out) {
    return out.find("No installed package found matching input criteria") != std::string_view::npos ||
           out.find("No applicable upgrade found") != std::string_view::npos ||
           out.find("No available upgrade found") != std::string_view::npos;
}

std::string plural(std::int64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

ActionResult updates_check_from(const ProgramResult& windows_update, const ProgramResult& winget) {
    json windows;
    std::optional<json> parsed;
    if (windows_update.ok()) {
        std::string_view text = strip_bom(windows_update.value().stdout_text);
        // One leading U+FEFF is removed and ASCII white space trimmed before parsing. A runner
        // error or unparsable output becomes the synthetic windows_error object.
        parsed = parse_json(trim_ascii(text));
    }
    if (parsed) {
        windows = std::move(*parsed);
    } else {
        windows = json::object();
        windows["windows_error"] = "Windows Update did not answer";
    }
    bool windows_checked = false;
    std::int64_t windows_count = 0;
    // Windows updates count as checked only when "windows" is an array; the script's error object
    // lacks it.
    if (const json* listed = find_member(windows, "windows"); listed && listed->is_array()) {
        windows_checked = true;
        windows_count = static_cast<std::int64_t>(listed->size());
    }

    std::string apps_text;
    std::optional<std::string> apps_error;
    std::int64_t app_count = 0;
    if (!winget.ok()) {
        apps_text = "winget is not available on this computer";
        apps_error = winget.error();
    } else {
        const ProgramOutput& po = winget.value();
        UpgradeRows rows = parse_upgrade_rows(po.stdout_text);
        app_count = static_cast<std::int64_t>(rows.rows.size());
        for (const auto& r : rows.rows) {
            if (!apps_text.empty()) apps_text += '\n';
            apps_text += r;
        }
        // No table: either nothing to upgrade or the package manager failed (an old version
        // that refuses an option, a broken source). Only a clean answer counts as "0".
        if (!rows.table_found && po.exit_code != 0 && !says_nothing_to_upgrade(po.stdout_text)) {
            std::string tail = output_tail(po.stdout_text + "\n" + po.stderr_text, 200);
            apps_error = "winget stopped with code " + std::to_string(po.exit_code) + (tail.empty() ? "" : ": " + tail);
        }
    }
    // The joined rows are kept to their last 6000 characters.
    apps_text = output_tail(apps_text, 6000);

    const std::string system(kSystemName);
    // For example, 1 Windows update and 3 app rows give "1 <system> update waiting; 3 app updates
    // available."
    std::string windows_part = windows_checked ? std::to_string(windows_count) + " " + system + " update" +
                                                     plural(windows_count) + " waiting"
                                               : "Could not check for " + system + " updates";
    std::string apps_part = apps_error ? std::string("could not check for app updates")
                                       : std::to_string(app_count) + " app update" + plural(app_count) + " available";

    ActionOutput out;
    out.message = windows_part + "; " + apps_part + ".";
    out.data = json::object();
    out.data["windows"] = std::move(windows);
    out.data["apps"] = apps_text;
    if (apps_error) out.data["apps_error"] = *apps_error;
    return ActionResult(std::move(out));
}

ActionResult updates_check(const json&, const platform::Services&) {
    // Both runs happen one after the other, with limits of 180 and 120 seconds. winget runs even
    // when the Windows Update script failed.
    auto windows_update = run_powershell(std::string(kWindowsUpdateScript), {}, 180);
    auto winget = run_program("winget.exe", {"upgrade", "--accept-source-agreements", "--disable-interactivity"}, {},
                              120);
    return updates_check_from(windows_update, winget);
}

// ---------------------------------------------------------------- apps.install / apps.update

ActionResult app_result_from(bool install, const ApprovedApp& app, const ProgramResult& run) {
    if (!run.ok()) {
        // Only a start failure becomes kWingetMissing; the time-out sentence and other errors pass
        // on as they are.
        if (run.kind() == FailKind::CouldNotStart) return fail(kWingetMissing);
        return fail(run.error());
    }
    const ProgramOutput& po = run.value();
    // The last 4000 characters of both streams become the log, but a failure quotes only the last
    // 200 of it.
    std::string log = output_tail(po.stdout_text + "\n" + po.stderr_text, 4000);
    if (po.exit_code != 0) {
        return fail(std::string("Could not ") + (install ? "install" : "upgrade") + " " +
                    std::string(app.display_name) + " (winget code " + std::to_string(po.exit_code) + "). " +
                    output_tail(log, 200));
    }
    ActionOutput out;
    out.message = std::string(install ? "Installed" : "Updated") + " " + std::string(app.display_name) + ".";
    out.data = json::object();
    out.data["package"] = std::string(app.package);
    out.details = std::move(log);
    return ActionResult(std::move(out));
}

ActionResult install_or_update_app(const json& args, const platform::Services&, bool install) {
    auto package = text_argument(args, "package");
    if (!package) return action_error(kPackageMissing);
    const ApprovedApp* app = find_approved_app(*package);
    // Only packages in APPROVED_APPS are run, matched exactly. Their id is passed with --exact,
    // and winget gets 720 seconds.
    if (!app) return fail(not_an_approved_app(*package));
    auto run = run_program("winget.exe",
                           {install ? "install" : "upgrade", "--id", std::string(app->package), "--exact", "--silent",
                            "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity"},
                           {}, 720);
    return app_result_from(install, *app, run);
}

}  // namespace kf::actions
