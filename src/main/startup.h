#pragma once
#include <string>
#include <vector>

#include "main/app.h"
#include "main/compositing.h"

namespace kf::shell {

// The program: never returns.
[[noreturn]] int app_main(int argc, char** argv);
// True when any argument (the program's path included) is exactly "--hidden".
bool scan_hidden(int argc, const char* const* argv);
// The setup step, first event of the loop.
void setup_app(App& app, const std::vector<std::string>& start_args);

}  // namespace kf::shell
