#pragma once
// The program's own windows by label ("main", "helper", "notes"): the one place that opens,
// reuses, brings forward, closes and talks to them. Main thread only; other threads ask
// through platform::Shell, which queues each call here.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

namespace kf::shell {

class WebWindow;

class AppWindows {
public:
    struct Kind {
        // Makes the window with its page loading, not yet shown.
        std::function<WebWindow*()> make;
        // Opened again: brought forward with the focus, or (false) only shown, for a window
        // that must never take the keyboard from what the person is typing in.
        bool takes_focus = true;
    };
    // Says how window `label` is made. The main window is made once at start and needs none.
    void add(const std::string& label, Kind kind);

    // Shows window `label`: the open one when there is one, else a new one. "main" shows the
    // main window; a label nobody added is ignored.
    void open(const std::string& label);
    // Closes window `label` if it is open; the window's own close rule still applies.
    void close(const std::string& label);
    // Brings the main window forward, sending it to `page` of the service's site when given.
    void show_main(const std::optional<std::string>& page);
    // Sends `event` with `payload` to the page of window `label`, if it is open.
    void send_event(const std::string& label, const std::string& event, const json& payload);

private:
    std::map<std::string, Kind> kinds_;
};

}  // namespace kf::shell
