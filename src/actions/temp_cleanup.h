#pragma once
// Clearing old files out of the user's temporary folder.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "actions/action.h"
#include "actions/files/entry.h"

namespace kf::actions {

struct TempCleanupCounts {
    std::uint64_t files_removed = 0;
    std::uint64_t bytes_freed = 0;
    std::uint64_t in_use = 0;
};

struct TempCleanupOptions {
    std::filesystem::path root;
    // Entries whose later of modification and change time is before this are old.
    struct timespec cutoff {};
    // Removes one file (unlinkat on a folder descriptor) once it is known that no program has
    // it open; returns 0 or -1 with errno set. Tests replace it to act out a file that cannot
    // be removed. Used on POSIX systems only (Windows deletes through the open handle).
    std::function<int(int dirfd, const char* name)> remove_file;
};

// Walks `root` down to level 8 without following links or leaving its file system, removes
// the old regular files this user owns that no program holds open (those count as in use),
// then the old empty folders, deepest first.
TempCleanupCounts clean_temp_folder(const TempCleanupOptions& options);

// The message and data of the clean-up.
ActionOutput temp_cleanup_output(const TempCleanupCounts& counts);

namespace temp_detail {
// (device, file number) of every regular file that a process of this user holds open.
std::set<std::pair<std::uint64_t, std::uint64_t>> files_open_by_this_user();

// Sizes are written as the file tasks write them.
inline std::string size_text(std::uint64_t bytes) { return files::format_size(bytes); }
}  // namespace temp_detail

}  // namespace kf::actions
