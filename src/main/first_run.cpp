#include "main/first_run.h"

#include <system_error>

#include "common/atomic_file.h"
#include "common/known_folders.h"

namespace kf::shell {

bool first_time_marker(const std::optional<std::filesystem::path>& roaming_dir, const std::string& name) {
    if (!roaming_dir) return false;
    ensure_private_dir(*roaming_dir);  // a failure shows up as a failed write below
    auto path = *roaming_dir / name;
    std::error_code ec;
    // Anything of that name counts, a link too (never followed).
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
    static_cast<void>(atomic_write_file(path, "1", 0600));  // a failed write asks again next time
    return true;
}

bool autostart_default(const std::optional<std::filesystem::path>& roaming_dir, platform::Autostart& sw) {
    // A marker that cannot be stored answers "first time" at every start; the switch's own
    // remembered choice then keeps the person's "off" from being undone.
    if (!first_time_marker(roaming_dir, "autostart-set") || sw.has_choice()) return false;
    sw.enable();
    return true;
}

bool first_time_marker(const App&, const std::string& name) { return first_time_marker(roaming_app_dir(), name); }

}  // namespace kf::shell
