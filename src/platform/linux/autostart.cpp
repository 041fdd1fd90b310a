/*
 * Keeps the start-at-login switch as one XDG autostart entry under the config home. enable and
 * disable write the whole entry, with Hidden and GNOME's key set to match, so turning off keeps a
 * file. state reads the switch back from those two keys, and is_enabled treats an unknown state as
 * off. point_at changes the program the entry names and rewrites an existing entry only when its
 * text would differ.
 */
#include "platform/linux/autostart.h"

#include <unistd.h>

#include "common/atomic_file.h"
#include "platform/linux/desktop_entry.h"
#include "common/known_folders.h"

namespace kf::platform {

namespace {
std::optional<std::filesystem::path> autostart_dir() {
    // With no config home there is no entry path: enable and disable fail, state is unknown and
    // has_choice is false.
    if (auto c = config_home()) return *c / "autostart";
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

namespace {
// "Off" is an entry with Hidden=true rather than no entry, so the choice is remembered.
std::string entry_text(const std::string& app_id, const std::string& exe, bool on) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kelpford\n"
           "Icon=" +
           app_id +
           "\n"
           "Exec=" +
           quote_exec_argument(exe) +
           " --hidden\n"
           "X-GNOME-Autostart-enabled=" +
           std::string(on ? "true" : "false") +
           "\n"
           "Hidden=" +
           std::string(on ? "false" : "true") + "\n";
}
}  // namespace

bool XdgAutostart::enable() {
    auto p = entry_path();
    // The autostart folder is made private first; the entry itself is written with mode 0644.
    if (!p || !ensure_private_dir(p->parent_path())) return false;
    return atomic_write_file(*p, entry_text(app_id_, exe_, true), 0644).ok();
}

bool XdgAutostart::disable() {
    auto p = entry_path();
    if (!p || !ensure_private_dir(p->parent_path())) return false;
    return atomic_write_file(*p, entry_text(app_id_, exe_, false), 0644).ok();
}

void XdgAutostart::point_at(const std::string& exe_path) {
    exe_ = exe_path;
    auto p = entry_path();
    // With no entry yet there is no choice to keep, so nothing is written until enable or disable.
    if (!p || !has_choice()) return;
    auto on = state();
    if (!on) return;  // unreadable: left as it is
    std::string wanted = entry_text(app_id_, exe_, *on);
    // An entry that already reads exactly as wanted is left alone; a failed read falls through to
    // a rewrite.
    if (auto content = read_file(*p); content.ok() && *content == wanted) return;
    // A failed rewrite leaves the old entry, which still starts the program it named.
    static_cast<void>(atomic_write_file(*p, wanted, 0644));
}

bool XdgAutostart::has_choice() {
    auto p = entry_path();
    std::error_code ec;
    return p && std::filesystem::exists(*p, ec);
}

bool XdgAutostart::is_enabled() { return state().value_or(false); }

std::optional<bool> XdgAutostart::state() {
    auto p = entry_path();
    if (!p) return std::nullopt;
    std::error_code ec;
    // A missing entry reads as off, but a failure while checking for it reads as unknown.
    if (!std::filesystem::exists(*p, ec)) {
        if (ec) return std::nullopt;
        return false;
    }
    auto content = read_file(*p);
    if (!content.ok()) return std::nullopt;
    // Off when either key says so; Hidden is only matched after a newline, so a key that merely
    // ends in "Hidden" does not count.
    return content->find("\nHidden=true") == std::string::npos &&
           content->find("X-GNOME-Autostart-enabled=false") == std::string::npos;
}

const char* autostart_label() { return "Start at login"; }

// The product name is not used here, because the entry is named by app_id.
std::shared_ptr<Autostart> make_autostart(const std::string& app_id, const std::string&, const std::string& program) {
    return std::make_shared<XdgAutostart>(app_id, program);
}

}  // namespace kf::platform
