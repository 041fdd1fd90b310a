#pragma once
// The echo filter: a microphone line that repeats what the computer's sound said in the
// same piece is the meeting heard through the speakers, not the person speaking.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "notes/transcribe.h"

namespace kf::notes {

using WordSet = std::set<std::string>;

// Distinct words: maximal runs of letters and numbers, at least 2 UTF-8 bytes long,
// lower-cased by the full Unicode rules.
WordSet word_set(std::string_view text);

// True when `mic_text` should be dropped as an echo of `system_lines`.
bool is_echo(std::string_view mic_text, const std::vector<TranscriptLine>& system_lines);

// Words of a text split at runs of Unicode white space (the counter shown while recording).
std::uint64_t count_words(std::string_view text);

}  // namespace kf::notes
