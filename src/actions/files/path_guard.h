#pragma once
// Turning a job's relative path into a real location proven to lie inside a shared folder,
// and reaching it through the handle of the shared folder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"
#include "common/result.h"
#include "actions/files/fs.h"
#include "actions/files/path_rules.h"

namespace kf::actions::files {

// The shared folder one file task works in.
struct SharedRoot {
    std::string root;   // canonical absolute path of the shared folder
    std::string label;  // shown in messages
    FileSystem* fs = nullptr;
    DirRef handle;  // the shared folder itself, opened once for the task
    PathStyle style() const { return fs->style(); }
};

// The shared folder at `normalised` (a path that passed `check_shareable_folder` with
// `homes`), opened for a task or for being shared: it must exist, lead to a folder that may be
// shared, be no link itself, and, when `was` is given, still be that very folder. A refusal
// is the file tasks' sentence; `shown` is the path its not-found sentence names.
struct OpenedRoot {
    std::string root;  // canonical path
    DirRef handle;
    FolderIdentity identity() const;
};
Result<OpenedRoot> open_shareable_root(FileSystem& fs, const std::vector<std::string>& homes,
                                       const std::string& normalised, std::string_view shown,
                                       const std::optional<FolderIdentity>& was);

// The canonical path of `path` inside the shared folder, or the sentence that refuses it.
// Besides leaving the folder, a canonical result is refused when any component below the
// root is a sensitive name, so a link or short alias cannot reach a secret.
Result<std::string> resolve_in_folder(const SharedRoot& shared, std::string_view path);

std::string relative_display(const SharedRoot& shared, std::string_view path);

// A place inside the shared folder as the names below the root, each a real entry (no link)
// when it was resolved. Only ever opened beneath the root's handle.
using RelPath = std::vector<std::string>;

// `resolve_in_folder`, answered as the names below the root.
Result<RelPath> resolve_below(const SharedRoot& shared, std::string_view path);

// The entry a job names by `path` for a task that acts on the entry itself: `root_sentence`
// refuses the shared folder, named plainly or reached through a link to itself.
Result<RelPath> resolve_item(const SharedRoot& shared, std::string_view path, std::string_view root_sentence);

// The folder `rel` names, opened beneath the root's handle (links refused on the way).
Result<DirRef> open_below(const SharedRoot& shared, const RelPath& rel);

// An entry named inside an open folder: what every change acts on.
struct Place {
    DirRef dir;
    std::string name;
    RelPath rel;  // where it lies below the root (the folder's names and then `name`)
};
// The open parent folder of the entry `rel` names (`rel` must not be empty).
Result<Place> open_parent(const SharedRoot& shared, const RelPath& rel);

// How `rel` is shown: relative to the shared folder, with the platform's separator.
std::string rel_display(const SharedRoot& shared, const RelPath& rel);
// The absolute text of `rel` (for records such as the Trash's; never to act on).
std::string rel_absolute(const SharedRoot& shared, const RelPath& rel);

}  // namespace kf::actions::files
