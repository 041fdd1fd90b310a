#include "platform/linux/autostart.h"

#include <unistd.h>

#include "common/atomic_file.h"
#include "platform/linux/desktop_entry.h"
#include "common/known_folders.h"

namespace kf::platform {

namespace {
std::optional<std::filesystem::path> autostart_dir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::filesystem::path(x) / "autostart";
    if (auto h = home_dir()) return *h / ".config" / "autostart";
    return std::nullopt;
}

}  // namespace

XdgAutostart::XdgAutostart(std::string app_id, std::string exe_path)
    : app_id_(std::move(app_id)), exe_(std::move(exe_path)) {}

std::optional<std::filesystem::path> XdgAutostart::entry_path() const {
    auto d = autostart_dir();
    if (!d) return std::nullopt;
    return *d / (app_id_ + ".desktop");
}

bool XdgAutostart::enable() {
    auto p = entry_path();
    if (!p || !ensure_private_dir(p->parent_path())) return false;
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Kelpford\n"
        "Exec=" + quote_exec_argument(exe_) + " --hidden\n"
        "X-GNOME-Autostart-enabled=true\n"
        "Hidden=false\n";
    return atomic_write_file(*p, entry, nullptr, 0644);
}

bool XdgAutostart::disable() {
    auto p = entry_path();
    if (!p) return false;
    std::error_code ec;
    std::filesystem::remove(*p, ec);
    return !ec;
}

bool XdgAutostart::is_enabled() {
    auto p = entry_path();
    if (!p) return false;
    std::string content;
    if (!read_file(*p, content)) return false;
    return content.find("\nHidden=true") == std::string::npos &&
           content.find("X-GNOME-Autostart-enabled=false") == std::string::npos;
}

}  // namespace kf::platform
