#pragma once
// What every catalogue action takes and returns.
#include <cstdint>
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

// What a shared folder was when the person shared it: where it really lay and which folder
// it was, so that a folder swapped for a link or moved since is not taken for it.
struct FolderIdentity {
    std::string real_path;      // its canonical path
    std::uint64_t volume = 0;   // device (volume serial on Windows)
    std::uint64_t file_id = 0;  // inode (file id on Windows)
    bool operator==(const FolderIdentity&) const = default;
};

// A folder the person shared with the Remote Helper.
struct Folder {
    std::string key;
    std::string path;  // as the person picked it, normalised
    std::string label;
    std::optional<FolderIdentity> identity;  // none in records kept before it was known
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

// The error form of an action's result, for its refusals (a missing argument and the like).
[[nodiscard]] inline Failure action_error(std::string sentence) { return fail(std::move(sentence)); }

// The `files.` tasks (their own module). Checks the folder argument first and answers
// an id it does not know with the unknown-action sentence.
ActionResult run_file_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                             const platform::Services& app);

}  // namespace kf::actions
