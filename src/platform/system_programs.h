#pragma once
// Where the system's own programs (PowerShell, netsh, winget...) are started from.
#include <string>

namespace kf::platform {

// Windows: the program's fixed place (System32, PowerShell's folder, winget's alias in the
// user's WindowsApps folder), never the search that also looks in the application's and the
// current folder, where a planted copy could sit. Folders come from the system's wide
// APIs, so a profile folder outside the ANSI code page works. Elsewhere: the name as it is
// (the runner searches only the absolute folders of PATH).
std::string system_program_path(const std::string& program);

}  // namespace kf::platform
