// The screen picture on Windows comes from the screenshot script.
#include "actions/screenshot.h"

namespace kf::actions {

ActionResult take_screenshot(const platform::Services& app) { return take_screenshot(app, capture_with_powershell); }

}  // namespace kf::actions
