#pragma once
// What every catalogue action takes and returns.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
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

class ActionResult {
public:
    static ActionResult success(ActionOutput out) { return ActionResult(std::move(out)); }
    static ActionResult failure(std::string sentence) { return ActionResult(std::move(sentence)); }

    bool is_ok() const { return output_.has_value(); }
    const ActionOutput& output() const { return *output_; }
    ActionOutput& output() { return *output_; }
    const std::string& error() const { return error_; }

private:
    explicit ActionResult(ActionOutput out) : output_(std::move(out)) {}
    explicit ActionResult(std::string err) : error_(std::move(err)) {}
    std::optional<ActionOutput> output_;
    std::string error_;
};

inline ActionResult action_error(std::string_view sentence) { return ActionResult::failure(std::string(sentence)); }

// The `files.` tasks (their own module). Checks the folder argument first and answers
// an id it does not know with the unknown-action sentence.
ActionResult run_file_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                             const platform::Services& app);

}  // namespace kf::actions
