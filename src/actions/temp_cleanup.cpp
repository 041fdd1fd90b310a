/*
 * Builds the temporary-folder clean-up action. disk_temp_cleanup points the options at the
 * temporary folder and sets a cutoff 48 hours before now, then runs clean_temp_folder.
 * temp_cleanup_output turns the resulting counts into one sentence and matching JSON data.
 */
#include "actions/temp_cleanup.h"

#include <chrono>
#include <ctime>

#include "actions/operations.h"
#include "common/known_folders.h"

namespace kf::actions {

namespace {

// 48 × 3600 = 172800 seconds.
constexpr long long kAgeLimitSecs = 48LL * 3600;

}  // namespace

ActionOutput temp_cleanup_output(const TempCleanupCounts& c) {
    ActionOutput out;
    out.message = "Cleared " + std::to_string(c.files_removed) + " temporary files (" +
                  temp_detail::size_text(c.bytes_freed) + "). " + std::to_string(c.in_use) +
                  " were in use and were left alone.";
    out.data = json{{"files_removed", c.files_removed}, {"bytes_freed", c.bytes_freed}, {"in_use_skipped", c.in_use}};
    return out;
}

ActionResult disk_temp_cleanup(const json&, const platform::Services&) {
    TempCleanupOptions opt;
    opt.root = temp_dir();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // The cutoff keeps the current sub-second part, so it sits exactly 48 hours back. For example,
    // 1700000000.25 s since 1970 gives tv_sec 1699827200 and tv_nsec 250000000.
    opt.cutoff.tv_sec = static_cast<time_t>(secs.count() - kAgeLimitSecs);
    opt.cutoff.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
    return ActionResult(temp_cleanup_output(clean_temp_folder(opt)));
}

}  // namespace kf::actions
