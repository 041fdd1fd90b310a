/*
 * Looks actions up by exact id in the fixed ACTION_CATALOGUE table and runs the row it finds,
 * passing "files." ids that have no row on to the file tasks' own module. It also holds the small
 * readers that turn outside JSON arguments into lists and texts.
 */
#include "actions/catalogue.h"

#include "actions/operations.h"

namespace kf::actions {

// A linear, case-sensitive scan of the table; the first matching row wins.
const CatalogueEntry* find_action(std::string_view id) {
    for (const auto& entry : ACTION_CATALOGUE)
        if (entry.id == id) return &entry;
    return nullptr;
}

std::optional<std::string> action_consent_category(std::string_view id) {
    const CatalogueEntry* entry = find_action(id);
    if (!entry) return std::nullopt;
    return std::string(entry->consent);
}

ActionResult file_task(std::string_view id, const json& args, const std::vector<Folder>& folders,
                       const platform::Services& app) {
    return run_file_action(std::string(id), args, folders, app);
}

std::string unknown_action_sentence(std::string_view id) {
    std::string s = "'";
    s += id;
    s += "' is not something this computer does.";
    return s;
}

std::vector<json> json_as_list(const json& value) {
    if (value.is_array()) return std::vector<json>(value.begin(), value.end());
    if (value.is_object()) return {value};
    return {};
}

// ["a", "", 3, "b"] gives a and b: empty texts and non-texts are skipped without failing.
std::vector<std::string> json_string_list(const json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (!s.empty()) out.push_back(s);
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (element.is_string() && !element.get_ref<const std::string&>().empty())
                out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<std::string> text_argument(const json& args, std::string_view key) {
    // The arguments are outside input and may be any JSON value.
    return string_member(args, key);
}

ActionResult run_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                        const platform::Services& app) {
    // A row takes precedence. "files.nope" has no row and goes to run_file_action, while "nope"
    // gets the unknown-action sentence here.
    if (const CatalogueEntry* entry = find_action(id)) return entry->run(id, args, folders, app);
    if (id.starts_with("files.")) return run_file_action(id, args, folders, app);
    return action_error(unknown_action_sentence(id));
}

}  // namespace kf::actions
