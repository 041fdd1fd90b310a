#pragma once
// How the windows are composited, decided before the application exists. Needs only Qt Core,
// so the start-up bench's reference window follows the same rule without the program's libraries.

namespace kf::shell {

// Composite the windows with the raster painter when the web engine runs without the GPU
// (sets QT_QUICK_BACKEND unless the environment chose one).
void use_software_compositing_without_gpu();

}  // namespace kf::shell
