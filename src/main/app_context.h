#pragma once
// The compiled-in configuration, assembled once at start-up and only read afterwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kf::shell {

struct PageTable;
struct CommandAccess;

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release part, without the '-'
    std::string build;  // build metadata, without the '+'
};

// Semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nothing when malformed.
std::optional<SemVer> parse_semver(std::string_view text);
// Orders by precedence (build metadata ignored): <0, 0, >0.
int compare_semver(const SemVer& a, const SemVer& b);
// The version as text again: "1.2.0", with "-PRE" and "+BUILD" when present.
std::string format_semver(const SemVer& v);

struct IconImage {
    std::vector<std::uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppIdentity {
    std::string name;
    SemVer version;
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
inline constexpr std::string_view kVersion = "1.2.0";
inline constexpr std::string_view kAppIdentifier = "com.kelpford.desktop";

// Builds the plugin settings object in its fixed order.
ordered_json plugin_settings(const std::string& site, const std::string& pubkey);

// Structure of a minisign public key as the updater setting carries it.
struct MinisignPublicKey {
    std::string key_id;      // 8 bytes, as stored (little-endian)
    std::string public_key;  // 32 bytes, Ed25519
};
std::optional<MinisignPublicKey> parse_update_pubkey(std::string_view base64_text, std::string* why = nullptr);

AppContext build_app_context(PageTable table);
// Reads the application icon built into the program (RGBA); nothing when it is missing.
std::optional<IconImage> load_default_window_icon();

}  // namespace kf::shell
