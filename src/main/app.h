#pragma once
// The running application: what the setup step and every window, tray and command
// handler share. Lives on the main thread for the whole life of the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "main/app_windows.h"
#include "main/command_bodies.h"
#include "platform/services.h"

namespace kf::helper {
struct Helper;
}
namespace kf::notes {
class Notes;
}

namespace kf::shell {

struct AppContext;
class SingleInstance;

struct UpdateSettings {
    // A download ends when it runs below this speed for this long, and at the total limit.
    long low_speed_bytes_per_second = 1024;
    std::chrono::seconds low_speed_time{60};
    std::chrono::milliseconds download_total{900'000};
    // What one package may unpack to.
    std::uint64_t max_unpacked_bytes = 1ull << 30;
    std::uint64_t max_entries = 20'000;
    // How long a new program has after an update to say it is fully up (its web engine
    // included, on a busy computer).
    std::chrono::milliseconds takeover_wait{60'000};
};

struct App {
    const AppContext* context = nullptr;
    platform::Services services;
    CommandBodies bodies;
    bool hidden = false;
    std::shared_ptr<helper::Helper> helper;
    std::shared_ptr<notes::Notes> notes;
    SingleInstance* single_instance = nullptr;
    std::string exe_path;  // absolute path of the running program

    // The main window, the Remote Helper's and the notes window; main thread only.
    AppWindows windows;

    // Seams filled by the parts of the shell that own them; every call happens on the
    // main thread. Until filled, they do nothing.
    // Tray:
    std::function<void(const std::string& id, const std::string& text, std::optional<bool> checked,
                       std::optional<bool> enabled)>
        set_tray_item;
    std::function<void(const std::string& text)> set_tray_tooltip;
    // Enrolment links hand their code to the Remote Helper (which opens its window).
    std::function<void(const std::string& code)> set_pending_code;
    // Tray items owned by the subsystems (filled by the wiring).
    std::function<void()> toggle_notes_from_tray;
    std::function<void()> open_helper_window;
    std::function<void()> tray_pause_toggle;             // flips the pause in a background task
    std::function<void(bool manual)> check_for_updates;  // runs as a background task
    // Updates: where versions are installed (default: the local application folder's
    // "versions") and the limits of one update (tests shorten them).
    std::optional<std::string> update_root;
    UpdateSettings update_settings;
    // The path that starts the newest installed program: the installed version's stable
    // launcher once one is installed, else this program. Autostart and links name it.
    std::string launcher_path;
};

}  // namespace kf::shell
