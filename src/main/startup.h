#pragma once
#include <functional>
#include <string>
#include <vector>

#include <QObject>

#include "main/app.h"
#include "main/compositing.h"

namespace kf::shell {

// The program: never returns.
[[noreturn]] int app_main(int argc, char** argv);
// True when any argument (the program's path included) is exactly "--hidden".
bool scan_hidden(int argc, const char* const* argv);
// A quit request to the application (what a session manager sends its clients at a log-out)
// calls `end` instead of asking every window to close first, which the notes window refuses
// while it records. Answers the filter, owned by `app`.
QObject* end_on_quit_request(QObject& app, std::function<void()> end);
// The setup step, first event of the loop.
void setup_app(App& app, const std::vector<std::string>& start_args);

}  // namespace kf::shell
