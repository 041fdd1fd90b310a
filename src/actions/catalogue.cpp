#include "actions/catalogue.h"

#include "actions/operations.h"

namespace kf::actions {

std::optional<std::string> action_consent_category(std::string_view id) {
    for (const auto& entry : ACTION_CATALOGUE)
        if (entry.id == id) return std::string(entry.consent);
    return std::nullopt;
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
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

ActionResult run_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                        const platform::Services& app) {
    using Operation = ActionResult (*)(const json&, const platform::Services&);
    struct Route {
        std::string_view id;
        Operation run;
    };
    static constexpr Route kRoutes[] = {
        {"system.info", system_info},
        {"updates.check", updates_check},
        {"startup.list", startup_list},
        {"disk.temp_cleanup", disk_temp_cleanup},
        {"network.flush_dns", network_flush_dns},
        {"network.adapters", network_adapters},
        {"network.ping_host", network_ping_host},
        {"network.sharing_status", network_sharing_status},
        {"printer.list", printer_list},
        {"startup.disable", [](const json& a, const platform::Services& s) { return startup_switch(a, s, false); }},
        {"startup.enable", [](const json& a, const platform::Services& s) { return startup_switch(a, s, true); }},
        {"network.wifi_reset", network_wifi_reset},
        {"printer.restart_spooler", printer_restart_spooler},
        {"apps.install", [](const json& a, const platform::Services& s) { return apps_install_or_update(a, s, true); }},
        {"apps.update", [](const json& a, const platform::Services& s) { return apps_install_or_update(a, s, false); }},
        {"browser.open_url", browser_open_url},
        {"screen.screenshot", screen_screenshot},
    };
    for (const auto& route : kRoutes)
        if (route.id == id) return route.run(args, app);
    if (id.compare(0, 6, "files.") == 0) return run_file_action(id, args, folders, app);
    return action_error(unknown_action_sentence(id));
}

}  // namespace kf::actions
