// The path rules of this platform: POSIX paths, and the Linux desktop's application data
// folders refused like AppData wherever they lie.
#include "actions/files/path_rules.h"

namespace kf::actions::files {

PathStyle native_style() { return PathStyle::Posix; }

bool is_native_app_data_name(std::string_view lowered) { return is_linux_app_data_name(lowered); }

bool is_native_device_name(std::string_view) { return false; }

}  // namespace kf::actions::files
