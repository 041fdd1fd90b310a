#include "main/first_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/known_folders.h"

namespace kf::shell {

bool first_time_marker(const std::optional<std::filesystem::path>& roaming_dir, const std::string& name) {
    if (!roaming_dir) return false;
    ensure_private_dir(*roaming_dir);  // a failure shows up as a failed write below
    auto path = *roaming_dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, "1", 1);
        ::close(fd);
    }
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
