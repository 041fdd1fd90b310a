#pragma once
// When to look for a new release, when to install it and what to tell the person.
#include <filesystem>
#include <string>

#include "main/app.h"

namespace kf::shell {

// One update check; a manual one tells the person every outcome.
void check_for_updates(App& app, bool manual);
// The automatic update checks: tidies the update folders, waits for the first check, then
// checks at a fixed interval until the runtime stops. Runs as a background task.
void update_loop(App& app);
// Starts `update_loop` in the background.
void start_update_loop(App& app);

// Set for a program started in place of another (at start, or after an update): it runs as
// it is and never hands over again, so a program that misjudges its own version cannot
// hand over in a circle.
inline constexpr const char* kHandedOverVariable = "KELPFORD_HANDED_OVER";
// The program outside the versions folder that the person installed, handed to the
// versions it starts so that they name it in the desktop's entries.
inline constexpr const char* kOriginVariable = "KELPFORD_ORIGIN";

// What the start-at-login entry, the menu entry and the link handler run: a program that
// outlives the versions folder (its deletion included) and hands over to the newest
// installed version that came up. `self` itself when it lies outside the versions folder,
// else the program that started it (from the environment), else the installed version's
// stable path. Reads and clears the environment's setting.
std::string launcher_program(const std::string& self);
// True when `path` lies inside `folder`.
bool inside(const std::string& path, const std::filesystem::path& folder);

// A version that failed to come up at this start (the launcher started this program in its
// place) is told to the person once the update checks start. Reads and clears the
// environment's setting; call before any thread starts.
void take_failed_start_note();

// Once the main window's first page has loaded (event loop, window, tray and web engine all
// running), tells an updating program that started this one that it is fully up.
void say_up_when_fully_up();

}  // namespace kf::shell
