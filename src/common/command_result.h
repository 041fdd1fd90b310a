#pragma once
// The answer of a page command: a JSON value or one plain sentence.
#include <string>
#include <utility>

#include "common/json.h"

namespace kf {

struct CommandResult {
    bool ok = true;
    json value;         // when ok
    std::string error;  // when not ok

    static CommandResult success(json v) { return CommandResult{true, std::move(v), {}}; }
    static CommandResult failure(std::string e) { return CommandResult{false, nullptr, std::move(e)}; }
};

}  // namespace kf
