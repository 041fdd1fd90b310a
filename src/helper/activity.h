#pragma once
// What the Remote Helper did, kept twice: the last entries in memory for the page, and
// one line per entry appended to remote-helper-activity.log.
#include <optional>
#include <string>
#include <string_view>

#include "helper/helper_state.h"
#include "common/utf8.h"
#include "platform/services.h"

namespace kf::helper {

inline constexpr const char* kActivityFileName = "remote-helper-activity.log";
// Longest `what` and `note` kept (Unicode scalar values); service text can be any size.
inline constexpr size_t kActivityWhatMax = 1000;
inline constexpr size_t kActivityNoteMax = 8000;

// Adds an entry to the in-memory list (newest last, at most 100) and appends its line to
// the log file when the data folder exists. Never fails.
void record_activity(Helper& h, const platform::Services& app, const std::string& what, const std::string& status,
                     const std::string& note, const std::optional<std::string>& how_to);

// `text` with every control character (line feed and tab included) replaced by a space, so
// that each entry stays one line of four tab-separated fields.
std::string log_text_flatten(std::string_view text);

// The log file's path; nothing when the data folder could not be resolved.
std::optional<std::filesystem::path> activity_log_path(const Helper& h);

// An entry as the state view shows it: {at, what, status, note, how_to}.
json activity_entry_to_json(const ActivityEntry& e);

}  // namespace kf::helper
