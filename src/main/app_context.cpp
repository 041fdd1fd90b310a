/*
 * Assembles the compiled-in configuration. build_app_context strips trailing slashes from the
 * site, derives the content security policy, plugin settings and command access from it, and loads
 * the icon from the program's resources. The AppContext readers pull schemes, endpoints and the
 * key back out of the object plugin_settings builds, so they depend on its key layout.
 */
#include "main/app_context.h"

#include <QImage>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "build_config.h"
#include "common/crypto.h"
#include "main/command_access.h"
#include "main/content_security.h"
#include "main/page_api.h"
#include "main/page_table.h"

// The icon lives in a static library, whose resources are not registered on their own.
static void init_shell_resources() { Q_INIT_RESOURCE(resources); }
namespace kf::shell {
void init_shell_resources_once() {
    // A function-local static runs the registration once, even when several threads make the first
    // call together.
    static const bool done = [] {
        init_shell_resources();
        return true;
    }();
    (void)done;
}
}  // namespace kf::shell

namespace kf::shell {

ordered_json plugin_settings(const std::string& site, const std::string& pubkey) {
    ordered_json p = ordered_json::object();
    p["deep-link"] = ordered_json::object();
    p["deep-link"]["desktop"] = ordered_json::object();
    p["deep-link"]["desktop"]["schemes"] = ordered_json::array({"kelpford"});
    p["updater"] = ordered_json::object();
    p["updater"]["endpoints"] = ordered_json::array({site + "/desktop/latest.json"});
    p["updater"]["pubkey"] = pubkey;
    p["updater"]["windows"] = ordered_json::object();
    p["updater"]["windows"]["installMode"] = "passive";
    return p;
}

std::vector<std::string> AppContext::schemes() const {
    std::vector<std::string> out;
    // These paths must match the layout plugin_settings writes, and each entry is read as a
    // string.
    for (auto& s : config.plugins["deep-link"]["desktop"]["schemes"]) out.push_back(s.get<std::string>());
    return out;
}

std::vector<std::string> AppContext::update_endpoints() const {
    std::vector<std::string> out;
    for (auto& s : config.plugins["updater"]["endpoints"]) out.push_back(s.get<std::string>());
    return out;
}

std::string AppContext::update_pubkey() const { return config.plugins["updater"]["pubkey"].get<std::string>(); }

std::optional<IconImage> load_default_window_icon() {
    // The icon is built into the program as a resource; rendered at the usual icon size.
    init_shell_resources();
    QImage img(QStringLiteral(":/kelpford/icons/128x128.png"));
    if (img.isNull()) return std::nullopt;
    // After conversion each pixel is four bytes in R, G, B, A order, the layout IconImage holds.
    img = img.convertToFormat(QImage::Format_RGBA8888);
    IconImage icon;
    icon.width = static_cast<std::uint32_t>(img.width());
    icon.height = static_cast<std::uint32_t>(img.height());
    icon.rgba.resize(static_cast<size_t>(img.width()) * static_cast<size_t>(img.height()) * 4);
    // Each row lands at y * width * 4, so for the 128x128 icon row 1 starts at byte 512 and the
    // buffer holds 65,536 bytes.
    for (int y = 0; y < img.height(); ++y) {
        const uchar* line = img.constScanLine(y);
        std::copy(line, line + img.width() * 4, icon.rgba.begin() + static_cast<std::ptrdiff_t>(y) * img.width() * 4);
    }
    return icon;
}

AppContext build_app_context(PageTable table) {
    AppContext ctx;
    std::string site = KF_SITE;
    while (!site.empty() && site.back() == '/') site.pop_back();
    ctx.config.product_name = std::string(kProductName);
    ctx.config.version = std::string(kAppVersion);
    ctx.config.identifier = std::string(kAppId);
    ctx.config.content_security_policy = content_security_policy(site);
    ctx.config.pages_folder = "../src";
    ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                               "icons/icon.ico"};
    ctx.config.plugins = plugin_settings(site, KF_UPDATE_PUBKEY);
    ctx.config.site = site;
    // Shared as const, so every holder reads the one table moved in here.
    ctx.page_table = std::make_shared<const PageTable>(std::move(table));
    ctx.default_icon = load_default_window_icon();
    ctx.identity.name = std::string(kProductName);
    // The identity's version comes from update::running_version as a SemVer, while config.version
    // keeps the compiled text.
    ctx.identity.version = update::running_version();
    ctx.identity.authors = "Kelpford Ltd";
    ctx.identity.description = "Your team's companion for this computer and its meetings";
    ctx.identity.package_name = "kelpford";
    ctx.command_access = std::make_shared<const CommandAccess>(build_command_access(site));
    ctx.page_api_scripts = page_api_scripts();
    return ctx;
}

}  // namespace kf::shell
