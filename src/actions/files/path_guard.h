#pragma once
// Turning a job's relative path into a real location proven to lie inside a shared folder.
#include <string>
#include <string_view>

#include "actions/files/checked.h"
#include "actions/files/fs.h"
#include "actions/files/path_rules.h"

namespace kf::actions::files {

// The shared folder one file task works in.
struct SharedRoot {
    std::string root;   // canonical absolute path of the shared folder
    std::string label;  // shown in messages
    FileSystem* fs = nullptr;
    PathStyle style() const { return fs->style(); }
};

// The canonical path of `path` inside the shared folder, or the sentence that refuses it.
// Besides leaving the folder, a canonical result is refused when any component below the
// root is a sensitive name, so a link or short alias cannot reach a secret.
Checked<std::string> resolve_in_folder(const SharedRoot& shared, std::string_view path);

std::string relative_display(const SharedRoot& shared, std::string_view path);

}  // namespace kf::actions::files
