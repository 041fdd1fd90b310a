#pragma once
// The platform layer as the subsystems see it: one small interface per service. The Qt
// shell (src/main) provides the desktop-facing ones; src/platform/linux holds the rest.
// Tests hand in fakes. Nothing here needs Qt.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/runtime.h"

namespace kf::platform {

// Desktop notifications; best effort, never reports failure.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

// What the folder picker gave back.
struct PickedFolder {
    enum class Kind { Chosen, Cancelled, NotAPath };
    Kind kind = Kind::Cancelled;
    std::string path;  // Chosen: the folder's absolute path
};

// Blocking dialogs. Called from a worker thread; the implementation runs them on the
// main thread and waits.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // True when the person picked `yes_label`.
    virtual bool ask(const std::string& title, const std::string& message, const std::string& yes_label,
                     const std::string& no_label) = 0;
    // The folder the person chose, or that they cancelled; throws when the dialog fails.
    virtual PickedFolder pick_folder(const std::string& title) = 0;
};

// Opens an address in the default browser.
class Opener {
public:
    virtual ~Opener() = default;
    virtual bool open_url(const std::string& url) = 0;
};

// Start-at-login switch; the program is started with `--hidden`.
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual bool enable() = 0;
    virtual bool disable() = 0;
    virtual bool is_enabled() = 0;
    // The state, or nothing when it cannot be read.
    virtual std::optional<bool> state() { return is_enabled(); }
    // True once the switch has been set either way (the person's "off" is remembered too).
    virtual bool has_choice() { return false; }
    // Names `program` from now on; an entry already written is rewritten to name it too,
    // keeping its on or off. A switch that names no program has nothing to rewrite.
    virtual void point_at(const std::string& /*program*/) {}
};

// Protects secrets for the current user (the stand-in for the Windows data-protection API).
class DataProtection {
public:
    virtual ~DataProtection() = default;
    virtual std::optional<std::string> protect(const std::string& plain) = 0;
    virtual std::optional<std::string> unprotect(const std::string& blob) = 0;
};

struct ScreenImage {
    std::string jpeg;  // encoded image bytes
    int width = 0;
    int height = 0;
};

// The whole desktop (every screen), captured on the main thread.
class Screen {
public:
    virtual ~Screen() = default;
    virtual std::optional<ScreenImage> grab_primary(std::string* error) = 0;
};

// What the subsystems may ask of the shell's windows and tray. All calls may come from
// any thread; the shell moves them to the main thread.
class Shell {
public:
    virtual ~Shell() = default;
    // Sends `event` with `payload` to the window labelled `window`, if it exists.
    virtual void emit_event(const std::string& window, const std::string& event, const json& payload) = 0;
    virtual void set_tray_tooltip(const std::string& text) = 0;
    // Relabels a tray item by its id; a missing item is ignored.
    virtual void set_tray_item(const std::string& id, const std::string& text, std::optional<bool> checked,
                               std::optional<bool> enabled) = 0;
    // Brings the main window forward, sending it to `page` of the service's site when given.
    virtual void show_main_window(const std::optional<std::string>& page) = 0;
    // Opens (or brings forward) one of the program's own windows: "helper" or "notes".
    virtual void open_window(const std::string& label) = 0;
    // Closes one of the program's own windows if it is open (e.g. "notes" when a session ends).
    virtual void close_window(const std::string& /*label*/) {}
};

// Everything above, handed to the subsystems at start-up.
struct Services {
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<Opener> opener;
    std::shared_ptr<Autostart> autostart;
    std::shared_ptr<DataProtection> protection;
    std::shared_ptr<Screen> screen;
    std::shared_ptr<Shell> shell;
};

}  // namespace kf::platform
