// The path rules of Windows: drive-letter paths, no application data folders beyond AppData
// (a folder called ".config" is an ordinary folder there), and the device names Windows keeps
// besides the classic ones.
#include "actions/files/path_rules.h"

namespace kf::actions::files {

PathStyle native_style() { return PathStyle::Windows; }

bool is_native_app_data_name(std::string_view) { return false; }

bool is_native_device_name(std::string_view lowered) {
    // Windows opens these as devices too, with or without an extension: an entry made under
    // such a name would be the console or a port, not a file in the shared folder.
    const auto stem = lowered.substr(0, lowered.find('.'));
    if (stem == "conin$" || stem == "conout$") return true;
    // COM and LPT with a superscript one, two or three (U+00B9, U+00B2, U+00B3 in UTF-8).
    if (stem.size() != 5 || !(stem.starts_with("com") || stem.starts_with("lpt"))) return false;
    return stem[3] == '\xc2' && (stem[4] == '\xb9' || stem[4] == '\xb2' || stem[4] == '\xb3');
}

}  // namespace kf::actions::files
