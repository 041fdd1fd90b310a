#pragma once
// The fixed catalogue of actions a verified job may have this computer do, and the
// dispatcher that runs one of them.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"
#include "actions/operations.h"

namespace kf::actions {

// How a row runs its action on the calling thread (it may take minutes). Every row has the
// same shape, so one table can hold them all: the file tasks read the id and the folders,
// the others only the arguments and the application handle.
using ActionRun = ActionResult (*)(std::string_view id, const json& args, const std::vector<Folder>& folders,
                                   const platform::Services& app);

// Adapts an action that reads only its arguments and the application handle to a row.
template <ActionResult (*Run)(const json&, const platform::Services&)>
ActionResult plain_action(std::string_view, const json& args, const std::vector<Folder>&,
                          const platform::Services& app) {
    return Run(args, app);
}

// The file tasks' row: their own module reads the id.
ActionResult file_task(std::string_view id, const json& args, const std::vector<Folder>& folders,
                       const platform::Services& app);

// One row per action: adding an action is adding its row here.
struct CatalogueEntry {
    std::string_view id;
    std::string_view consent;  // "fix", "tasks" or "screen"
    std::string_view risk;     // "read", "low", "medium" or "high"; "read" actions run without a notice
    ActionRun run;
};

inline constexpr std::array<CatalogueEntry, 28> ACTION_CATALOGUE{{
    {"system.info", "fix", "read", plain_action<system_info>},
    {"updates.check", "fix", "read", plain_action<updates_check>},
    {"startup.list", "fix", "read", plain_action<startup_list>},
    {"disk.temp_cleanup", "fix", "low", plain_action<disk_temp_cleanup>},
    {"network.flush_dns", "fix", "low", plain_action<network_flush_dns>},
    {"network.adapters", "fix", "read", plain_action<network_adapters>},
    {"network.ping_host", "fix", "read", plain_action<network_ping_host>},
    {"network.sharing_status", "fix", "read", plain_action<network_sharing_status>},
    {"printer.list", "fix", "read", plain_action<printer_list>},
    {"startup.disable", "fix", "medium", plain_action<startup_disable>},
    {"startup.enable", "fix", "medium", plain_action<startup_enable>},
    {"network.wifi_reset", "fix", "medium", plain_action<network_wifi_reset>},
    {"printer.restart_spooler", "fix", "medium", plain_action<printer_restart_spooler>},
    {"apps.install", "fix", "high", plain_action<apps_install>},
    {"apps.update", "fix", "medium", plain_action<apps_update>},
    {"browser.open_url", "tasks", "low", plain_action<browser_open_url>},
    {"files.list", "tasks", "read", file_task},
    {"files.search", "tasks", "read", file_task},
    {"files.find_duplicates", "tasks", "read", file_task},
    {"files.sort_preview", "tasks", "read", file_task},
    {"files.make_folder", "tasks", "low", file_task},
    {"files.rename", "tasks", "low", file_task},
    {"files.move", "tasks", "low", file_task},
    {"files.copy", "tasks", "low", file_task},
    {"files.zip", "tasks", "low", file_task},
    {"files.sort", "tasks", "medium", file_task},
    {"files.recycle", "tasks", "high", file_task},
    {"screen.screenshot", "screen", "low", plain_action<screen_screenshot>},
}};

// The row of exactly this id, or nothing.
const CatalogueEntry* find_action(std::string_view id);

// The consent category of the action with exactly this id, or nothing.
std::optional<std::string> action_consent_category(std::string_view id);

// Runs one action on the calling thread (it may take minutes) and returns its result. An id
// that begins with "files." but has no row is the file tasks' to answer.
ActionResult run_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                        const platform::Services& app);

// An array's elements; an object as a one-element list; anything else: empty.
std::vector<json> json_as_list(const json& value);

// A non-empty text as a one-element list; an array's non-empty texts in order; else empty.
std::vector<std::string> json_string_list(const json& value);

// The text argument `key` of an action's arguments, or nothing when the arguments are not an
// object or the value is missing or not a JSON text.
std::optional<std::string> text_argument(const json& args, std::string_view key);
// The argument `address` (ping and the network checks) when it is a JSON text.
inline std::optional<std::string> arg_address(const json& args) { return text_argument(args, "address"); }

// "'{id}' is not something this computer does."
std::string unknown_action_sentence(std::string_view id);

}  // namespace kf::actions
