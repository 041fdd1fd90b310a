// The path rules of Windows: drive-letter paths, and no application data folders beyond
// AppData (a folder called ".config" is an ordinary folder there).
#include "actions/files/path_rules.h"

namespace kf::actions::files {

PathStyle native_style() { return PathStyle::Windows; }

bool is_native_app_data_name(std::string_view) { return false; }

}  // namespace kf::actions::files
