#pragma once
// The compiled-in configuration, assembled once at start-up and only read afterwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/version.h"
#include "update/version.h"

namespace kf::shell {

struct PageTable;
struct CommandAccess;

struct IconImage {
    std::vector<std::uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppIdentity {
    std::string name;
    update::SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    bool global_page_api = true;
    bool freeze_prototype = false;
    bool amend_embedded_policy = true;
    std::string pages_folder;
    std::vector<std::string> bundle_icons;
    ordered_json plugins;  // "deep-link" then "updater"
    std::string site;      // base address of the service's site, no trailing slash
};

struct AppContext {
    AppConfig config;
    std::shared_ptr<const PageTable> page_table;
    std::optional<IconImage> default_icon;
    AppIdentity identity;
    std::shared_ptr<const CommandAccess> command_access;
    std::vector<std::string> page_api_scripts;

    // Convenience readers of the plugin settings.
    std::vector<std::string> schemes() const;
    std::vector<std::string> update_endpoints() const;
    std::string update_pubkey() const;
};

inline constexpr std::string_view kProductName = "Kelpford";

// Builds the plugin settings object in its fixed order.
ordered_json plugin_settings(const std::string& site, const std::string& pubkey);

AppContext build_app_context(PageTable table);
// Makes the shell's built-in resources (its icons, the page API's script) readable; they
// live in a static library, whose resources are not registered on their own.
void init_shell_resources_once();
// Reads the application icon built into the program (RGBA); nothing when it is missing.
std::optional<IconImage> load_default_window_icon();

}  // namespace kf::shell
