#pragma once
// A picture of the screen for the business's team, with a notice to the person at the computer.
#include <cstdint>
#include <functional>
#include <string>

#include "actions/action.h"
#include "actions/runner.h"

namespace kf::actions {

extern const char* const kScreenshotScript;
inline constexpr std::uint64_t kMaxPictureBytes = 3145728;

// Writes the picture to `path` (a new file in a private folder), the way a program would:
// its result is read like a program's (exit code and standard error).
using PictureCapture = std::function<ProgramResult(const std::string& path)>;

// The Windows capture: the screenshot script, told the file through KP_OUT.
ProgramResult capture_with_powershell(const std::string& path);
// The desktop's capture through the shell's screen service.
ProgramResult capture_with_screen(const platform::Services& app, const std::string& path);

ActionResult take_screenshot(const platform::Services& app, const PictureCapture& capture);
// With the system's own capture (from its file under linux/ or windows/).
ActionResult take_screenshot(const platform::Services& app);

}  // namespace kf::actions
