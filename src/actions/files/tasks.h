#pragma once
// The file tasks and the helpers they share. `run_file_action` proves the folder, builds
// the SharedRoot and hands it here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action.h"
#include "actions/files/fs.h"
#include "actions/files/path_guard.h"

namespace kf::actions::files {

// Fixed limits of the tasks.
inline constexpr std::size_t kListLimit = 500;
inline constexpr std::size_t kSearchWalkLimit = 20000;
inline constexpr std::size_t kSearchMatchLimit = 200;
inline constexpr std::size_t kDuplicateWalkLimit = 50000;
inline constexpr int kWalkMaxDepth = 6;
inline constexpr std::uint64_t kDuplicateMaxLength = 1073741824ULL;
inline constexpr std::size_t kDuplicateOpenLimit = 3000;
inline constexpr std::size_t kDigestReadSize = 65536;
inline constexpr std::size_t kDuplicateSetsShown = 100;
inline constexpr std::size_t kSortMoveLimit = 2000;
inline constexpr std::size_t kSortMovesShown = 300;
inline constexpr std::size_t kCopyFileLimit = 5000;
inline constexpr std::uint64_t kCopyByteLimit = 2147483648ULL;
inline constexpr std::size_t kCopyFolderLimit = 5000;
inline constexpr int kCopyMaxDepth = 64;
inline constexpr int kZipMaxNesting = 12;
inline constexpr std::size_t kItemLimit = 100;

// Where the platform-dependent parts of the tasks go.
struct FileTaskEnv {
    FileSystem* fs = nullptr;
    std::string home;  // the person's home folder, canonical: neither it nor a folder holding it may be shared (POSIX)
    std::vector<std::string> other_homes;  // the other people's home folders, canonical, refused the same way
    std::string trash_dir;                 // the freedesktop home Trash ($XDG_DATA_HOME/Trash)
    std::chrono::milliseconds zip_time_limit{600000};
    std::uint64_t copy_byte_limit = kCopyByteLimit;  // bytes one copy may write
};

// The environment of this computer.
FileTaskEnv system_file_task_env();

// Every home folder of the computer's people: neither one nor a folder holding one may be shared.
std::vector<std::string> homes_of(const FileTaskEnv& env);

// A folder the person may share, judged by the rule every file task applies to it.
struct FolderToShare {
    std::string normalised;   // the path as picked, normalised: what is stored and shown
    FolderIdentity identity;  // what it is now, to recognise it at every use
};
// Nothing when a file task in that folder would be refused.
std::optional<FolderToShare> check_folder_to_share(const FileTaskEnv& env, std::string_view path);

// Runs one `files.` task against the given environment.
ActionResult run_file_action_in(const FileTaskEnv& env, const std::string& id, const json& args,
                                const std::vector<Folder>& folders);

std::string arg_string(const json& args, std::string_view key);
// A task's answer when it did what it was asked: the sentence and the data for the service.
ActionResult task_done(std::string message, json data);

// The folder `name` inside `dir`, made when missing; refused when it is a link or anything
// but a folder (whether this call made it or another program did meanwhile, the open decides).
// When it cannot be made, the system's reason.
Result<DirRef> open_or_make_folder(FileSystem& fs, const DirHandle& dir, const std::string& name);

// Visits the entries below `start` (whose place below the root is `start_rel`), entering
// folders through their parent's handle; `rel` is the visited entry's place below the root.
using WalkVisitor = std::function<void(const RelPath& rel, const std::string& name, const EntryAttrs& attrs)>;
void walk_folder(FileSystem& fs, const DirRef& start, const RelPath& start_rel, std::size_t max_entries,
                 const WalkVisitor& visit);

ActionResult task_list(const SharedRoot& shared, const json& args);
ActionResult task_search(const SharedRoot& shared, const json& args);
ActionResult task_find_duplicates(const SharedRoot& shared, const json& args);

struct PlannedMove {
    std::string name;  // the file, directly in the sorted folder
    std::string into;  // the subfolder it goes to
};
struct SortPlan {
    std::vector<PlannedMove> moves;
    std::vector<std::string> skipped;
};
Result<SortPlan> build_sort_plan(const SharedRoot& shared, const DirRef& folder, const json& args);
ActionResult task_sort_preview(const SharedRoot& shared, const json& args);
ActionResult task_sort(const SharedRoot& shared, const json& args);

// The open folder `folder` and a free `name` in it, or the sentence that refuses them.
Result<Place> check_new_entry(const SharedRoot& shared, std::string_view folder, std::string_view name);
struct CopyCounters {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t folders = 0;
};
// Copies a file or folder tree; on failure removes every entry this copy created (and nothing
// else): each is known by its identity recorded at creation and removed through its parent's
// handle. At most `byte_limit` bytes are written, counted as they are written.
Result<void> copy_tree(FileSystem& fs, const DirRef& from_dir, const std::string& from_name, const DirRef& to_dir,
                       const std::string& to_name, std::uint64_t byte_limit, CopyCounters& counters);
ActionResult task_make_folder(const SharedRoot& shared, const json& args);
ActionResult task_rename(const SharedRoot& shared, const json& args);
ActionResult task_move(const SharedRoot& shared, const json& args);
ActionResult task_copy(const SharedRoot& shared, const FileTaskEnv& env, const json& args);

bool folder_holds_hidden_risk(FileSystem& fs, const DirRef& folder, int depth);
ActionResult task_zip(const SharedRoot& shared, const FileTaskEnv& env, const json& args);
ActionResult task_recycle(const SharedRoot& shared, const FileTaskEnv& env, const json& args);

// The platform's part of zip and recycle; a failure is the sentence the person reads.
// Writes the archive of `items` as the new file `dest`, leaving no file behind on failure.
// Entries inside a zipped folder whose names an archive cannot hold are left out, their
// places inside the archive added to `left_out`.
Result<void> write_zip(const SharedRoot& shared, const FileTaskEnv& env, const std::vector<Place>& items,
                       const Place& dest, std::vector<std::string>& left_out);
// Sends `items` to the Recycle Bin in order; the first that cannot go ends it.
Result<void> send_to_recycle_bin(const SharedRoot& shared, const FileTaskEnv& env, const std::vector<Place>& items);

// The scripts that do the work on Windows, run through PowerShell.
extern const char* const kZipScript;
extern const char* const kRecycleScript;

}  // namespace kf::actions::files
