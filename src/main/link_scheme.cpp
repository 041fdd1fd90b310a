/*
 * Registers the program's link schemes for the current user, first installing its icons into the
 * data folder where the desktop reads icon files.
 */
#include "common/known_folders.h"
#include "main/app_context.h"
#include "main/app_icons.h"
#include "main/links.h"
#include "platform/link_scheme.h"

namespace kf::shell {

void register_link_scheme(App& app) {
    if (platform::desktop_reads_icon_files()) {
        if (auto data = data_home()) install_app_icons(*data);  // best effort, like the entry itself
    }
    // Targets the launcher when one is set, else the executable.
    platform::register_link_schemes(
        {std::string(kAppId), "Kelpford", "Your team's companion for this computer and its meetings",
         app.launcher_path.empty() ? app.exe_path : app.launcher_path, app.context->schemes()});
}

}  // namespace kf::shell
