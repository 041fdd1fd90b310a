#pragma once
// The notes status object that every notes command answers with and the pages poll.
#include <chrono>

#include "notes/notes_state.h"
#include "notes/sentences.h"

namespace kf::notes {

inline constexpr int kChunkSeconds = 30;
inline constexpr int kDownloadMb = 68;

// Built fresh under the Notes lock; `now` is the monotonic time the recording's seconds count to.
NotesStatus build_notes_status(Notes& notes, std::chrono::steady_clock::time_point now);

}  // namespace kf::notes
