// On Windows the installer replaces the program where it is installed: there is no versions
// folder beside it, no version that an older program hands over to at start, and no channel
// back to a program that waits for the new one (the installer itself starts it again).
#include <windows.h>

#include "update/apply.h"
#include "update/handover.h"
#include "update/install.h"
#include "update/launch.h"
#include "update/windows/installer.h"

namespace kf::update {

namespace fs = std::filesystem;

std::optional<SemVer> installed_version(const fs::path&) { return std::nullopt; }

bool version_failed(const fs::path&, const std::string&) { return false; }

std::optional<fs::path> installed_launcher(const fs::path&, const SemVer&) { return std::nullopt; }

std::optional<fs::path> handover_target(const fs::path&, const SemVer&, const fs::path&) { return std::nullopt; }

// The program the person starts is the installed one: it runs itself.
Launch start_installed_version(const LaunchRequest&) { return {}; }

void take_up_channel() {}

void say_up() {}

// The installer the updater started was still running when the program ended, so its file
// stays in the downloads folder; the next start removes every one that no program runs or holds
// any more (one that is still in use cannot be deleted and waits for a later start).
std::vector<std::string> tidy_update_folders(const UpdatePlaces& places, const std::optional<fs::path>&) {
    std::vector<fs::path> installers;
    std::error_code ec;
    for (fs::directory_iterator it(places.downloads, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_installer_download(it->path())) installers.push_back(it->path());
    }
    for (const auto& installer : installers) ::DeleteFileW(installer.c_str());
    return {};
}

}  // namespace kf::update
