#pragma once
// The fixed catalogue of actions a verified job may have this computer do, and the
// dispatcher that runs one of them.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"

namespace kf::actions {

struct CatalogueEntry {
    std::string_view id;
    std::string_view consent;  // "fix", "tasks" or "screen"
    std::string_view risk;     // "read", "low", "medium" or "high"
};

inline constexpr std::array<CatalogueEntry, 28> ACTION_CATALOGUE{{
    {"system.info", "fix", "read"},
    {"updates.check", "fix", "read"},
    {"startup.list", "fix", "read"},
    {"disk.temp_cleanup", "fix", "low"},
    {"network.flush_dns", "fix", "low"},
    {"network.adapters", "fix", "read"},
    {"network.ping_host", "fix", "read"},
    {"network.sharing_status", "fix", "read"},
    {"printer.list", "fix", "read"},
    {"startup.disable", "fix", "medium"},
    {"startup.enable", "fix", "medium"},
    {"network.wifi_reset", "fix", "medium"},
    {"printer.restart_spooler", "fix", "medium"},
    {"apps.install", "fix", "high"},
    {"apps.update", "fix", "medium"},
    {"browser.open_url", "tasks", "low"},
    {"files.list", "tasks", "read"},
    {"files.search", "tasks", "read"},
    {"files.find_duplicates", "tasks", "read"},
    {"files.sort_preview", "tasks", "read"},
    {"files.make_folder", "tasks", "low"},
    {"files.rename", "tasks", "low"},
    {"files.move", "tasks", "low"},
    {"files.copy", "tasks", "low"},
    {"files.zip", "tasks", "low"},
    {"files.sort", "tasks", "medium"},
    {"files.recycle", "tasks", "high"},
    {"screen.screenshot", "screen", "low"},
}};

// The consent category of the action with exactly this id, or nothing.
std::optional<std::string> action_consent_category(std::string_view id);

// Runs one action on the calling thread (it may take minutes) and returns its result.
ActionResult run_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                        const platform::Services& app);

// An array's elements; an object as a one-element list; anything else: empty.
std::vector<json> json_as_list(const json& value);

// A non-empty text as a one-element list; an array's non-empty texts in order; else empty.
std::vector<std::string> json_string_list(const json& value);

// The text argument `key` of an action's arguments, or nothing when the arguments are not an
// object or the value is missing or not a JSON text.
std::optional<std::string> text_argument(const json& args, std::string_view key);

// "'{id}' is not something this computer does."
std::string unknown_action_sentence(std::string_view id);

}  // namespace kf::actions
