#pragma once
#include <string>
#include <vector>

#include "main/app.h"

namespace kf::shell {

// The program: never returns.
[[noreturn]] int app_main(int argc, char** argv);
// The setup step, first event of the loop.
void setup_app(App& app, const std::vector<std::string>& start_args);

}  // namespace kf::shell
