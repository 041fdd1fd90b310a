// The screen picture on Linux comes from the desktop, through the shell's screen service.
#include "actions/screenshot.h"

namespace kf::actions {

ActionResult take_screenshot(const platform::Services& app) {
    return take_screenshot(app, [&app](const std::string& path) { return capture_with_screen(app, path); });
}

}  // namespace kf::actions
