#pragma once
// What every catalogue action takes and returns.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/services.h"

namespace kf::actions {

// The operating system as the catalogue's sentences name it (defined by the system's own
// file under linux/ or windows/).
extern const std::string_view kSystemName;

// A folder the person shared with the Remote Helper.
struct Folder {
    std::string key;
    std::string path;
    std::string label;
    bool operator==(const Folder&) const = default;
};

// A completed action. `ok` is always true: failures are the error form of ActionResult.
struct ActionOutput {
    std::string message;
    std::string details;
    std::optional<std::string> screenshot;  // JPEG bytes, screen.screenshot only
    json data = json::object();
    bool ok = true;
};

// What an action gives: its output, or the one sentence saying why it did not happen
// (`return fail("...")`).
using ActionResult = Result<ActionOutput>;

// The `files.` tasks (their own module). Checks the folder argument first and answers
// an id it does not know with the unknown-action sentence.
ActionResult run_file_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                             const platform::Services& app);

}  // namespace kf::actions
