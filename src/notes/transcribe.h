#pragma once
// Transcribing one source of one piece: the samples go to a short-lived WAV file in the
// private `notes-tmp` folder, the local transcriber reads it, the file is deleted, and the
// transcriber's output becomes timed lines of text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "notes/sentences.h"

namespace kf::platform {
class ProcessControl;
}

namespace kf::notes {

class Notes;

struct TranscriptLine {
    std::string text;            // trimmed, never empty, holds a letter or number
    std::uint64_t start_ms = 0;  // from the start of the piece
    std::uint64_t end_ms = 0;
};

// The piece's lines, or one sentence.
using TranscribeResult = Result<std::vector<TranscriptLine>>;

// A transcriber that hangs must not hold a session for ever; a 30 s piece takes seconds on
// an ordinary computer, so this is far beyond any honest run.
inline constexpr std::chrono::milliseconds kTranscriberTimeLimit{10 * 60 * 1000};

inline constexpr const char* kNotesTmpFolder = "notes-tmp";

struct TranscribeContext {
    std::optional<std::filesystem::path> data_dir;  // the application's local data folder
    Clock* clock = nullptr;                         // wall time for the file name; none: the system clock
    unsigned logical_processors = 0;                // 0: unknown
    std::chrono::milliseconds time_limit = kTranscriberTimeLimit;
    platform::ProcessControl* control = nullptr;  // lets the program stop a running transcriber
};

// The context for `notes`' folders, the processors this computer reports and `clock`.
TranscribeContext transcribe_context(const Notes& notes, Clock* clock);

// `tag` is "s" for the computer's sound, "m" for the microphone.
TranscribeResult transcribe_chunk(const TranscribeContext& ctx, std::span<const float> samples, std::string_view tag);

// Pieces of the above, for tests and reuse.
std::int16_t wav_sample(float s);
std::string build_wav(std::span<const float> samples);
unsigned transcriber_thread_count(unsigned logical_processors);
std::optional<std::uint64_t> parse_timestamp_ms(std::string_view text);
std::vector<TranscriptLine> parse_transcriber_output(std::string_view stdout_bytes);
std::string wav_file_name(std::string_view tag, std::chrono::system_clock::time_point wall);

// The private folder for WAV pieces (created 0700), or nothing without a data folder.
std::optional<std::filesystem::path> notes_tmp_dir(const std::optional<std::filesystem::path>& data_dir);
// Removes every file left in `notes-tmp` (audio must never stay on disk).
void empty_notes_tmp(const std::optional<std::filesystem::path>& data_dir);

// For the program's exit: no transcription starts any more, running transcribers are ended,
// and once their WAV pieces are let go (or `limit` has passed) `notes-tmp` is emptied. Every
// later transcription fails with kProgramClosing.
void end_transcriptions_for_exit(const std::optional<std::filesystem::path>& data_dir,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace kf::notes
