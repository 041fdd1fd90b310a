#pragma once
// A program's run as the action runner reports it, for tests of what the actions make of a
// program's answer without starting one.
#include <string>
#include <utility>

#include "actions/runner.h"

namespace kf::testing {

// The program ran and ended with `code`, having written `out` and `err`.
inline actions::ProgramResult exited(int code, std::string out, std::string err = {}) {
    actions::ProgramOutput po;
    po.exit_code = code;
    po.stdout_text = std::move(out);
    po.stderr_text = std::move(err);
    return actions::ProgramResult(std::move(po));
}

}  // namespace kf::testing
