#pragma once
// The program as the current user's handler of its own link scheme: on Linux a desktop entry
// named by the application identifier, made the default handler of `x-scheme-handler/<scheme>`;
// on Windows the scheme's key under HKEY_CURRENT_USER\Software\Classes.
#include <string>
#include <vector>

namespace kf::platform {

struct LinkSchemeHandler {
    std::string app_id;       // names the desktop entry and its icon
    std::string name;         // the name people see
    std::string description;  // one line about the program
    std::string program;      // started with the link as its one argument
    std::vector<std::string> schemes;
};

// Registers `handler` for each of its schemes; best effort. What is already registered as it
// would be left is not written again.
void register_link_schemes(const LinkSchemeHandler& handler);

// True where the desktop finds the program's icon as files in the user's icon theme (the
// entries name it by the application identifier), false where it reads it from the program.
bool desktop_reads_icon_files();

}  // namespace kf::platform
