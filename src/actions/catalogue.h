#pragma once
// The fixed catalogue of actions a verified job may have this computer do, and the
// dispatcher that runs one of them.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"
#include "actions/files/tasks.h"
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

// The file tasks' row: their own module proves and opens the shared folder, then runs the
// row's file task in it.
ActionResult file_task(std::string_view id, const json& args, const std::vector<Folder>& folders,
                       const platform::Services& app);

// What a file task does once its shared folder is proved and opened.
using FileTaskRun = ActionResult (*)(const files::SharedRoot& shared, const files::FileTaskEnv& env, const json& args);

// Adapts a file task that needs nothing of the system to a row.
template <ActionResult (*Task)(const files::SharedRoot&, const json&)>
ActionResult in_shared_folder(const files::SharedRoot& shared, const files::FileTaskEnv&, const json& args) {
    return Task(shared, args);
}

// One row per action: adding an action is adding its row here.
struct CatalogueEntry {
    std::string_view id;
    std::string_view consent;  // "fix", "tasks" or "screen"
    std::string_view risk;     // "read", "low", "medium" or "high"; "read" actions run without a notice
    ActionRun run;
    FileTaskRun in_folder = nullptr;  // the file tasks' own step; nothing for every other action
};

// A file task's row: consent "tasks", run by the file tasks' module.
constexpr CatalogueEntry file_task_row(std::string_view id, std::string_view risk, FileTaskRun task) {
    return {id, "tasks", risk, file_task, task};
}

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
    file_task_row("files.list", "read", in_shared_folder<files::task_list>),
    file_task_row("files.search", "read", in_shared_folder<files::task_search>),
    file_task_row("files.find_duplicates", "read", in_shared_folder<files::task_find_duplicates>),
    file_task_row("files.sort_preview", "read", in_shared_folder<files::task_sort_preview>),
    file_task_row("files.make_folder", "low", in_shared_folder<files::task_make_folder>),
    file_task_row("files.rename", "low", in_shared_folder<files::task_rename>),
    file_task_row("files.move", "low", in_shared_folder<files::task_move>),
    file_task_row("files.copy", "low", files::task_copy),
    file_task_row("files.zip", "low", files::task_zip),
    file_task_row("files.sort", "medium", in_shared_folder<files::task_sort>),
    file_task_row("files.recycle", "high", files::task_recycle),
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
