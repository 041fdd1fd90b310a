#pragma once
// The transcription thread of a notes session: pieces in, transcript segments out to the
// service, and the session's end (outcome, tray, window, notification).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "notes/audio_piece.h"
#include "notes/notes_state.h"
#include "notes/sentences.h"
#include "notes/transcribe.h"
#include "platform/services.h"

namespace kf::notes {

struct Segment {
    std::uint64_t seq = 0;
    std::string speaker;  // "others" (computer's sound) or "me" (microphone)
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string text;

    json to_json() const;
};

inline constexpr std::size_t kCaptureBatch = 200;
inline constexpr float kSilenceRms = 0.004f;

// After a stop, a running transcription gets this long to finish before it is ended: a hung
// transcriber must not keep the session (and every new start) waiting.
inline constexpr std::chrono::milliseconds kStopGrace{60'000};

// Transcribes one source of a piece ("s" or "m"); replaceable in tests.
using Transcriber = std::function<TranscribeResult(std::span<const float> samples, std::string_view tag)>;

// Root mean square in 32-bit floats; 0 for no samples.
float rms(std::span<const float> samples);
bool worth_transcribing(std::span<const float> samples);

void sort_segments_by_start_ms(std::vector<Segment>& segments);

// The piece's segments: the computer's sound as "others", the microphone lines that are no
// echo as "me", each source numbering its positions from 0, then ordered by start time.
std::vector<Segment> build_piece_segments(std::uint64_t index, std::uint64_t offset_ms,
                                          const std::vector<TranscriptLine>& system_lines,
                                          const std::vector<TranscriptLine>& mic_lines);

// A capture request body: {"action": "segments"|"finish", "segments": [...]}.
json capture_body(bool finish, const std::deque<Segment>& queue, std::size_t count);

struct SessionConfig {
    std::uint64_t meeting_id = 0;
    std::string token;
    std::shared_ptr<PieceQueue> pieces;
    std::shared_ptr<RecordingStats> stats;
    std::shared_ptr<StopFlag> stopping;
    Transcriber transcriber;  // empty: the local transcriber program
    std::chrono::milliseconds stop_grace = kStopGrace;
    std::shared_ptr<WakeSignal> capture_wake;  // notified when the session sets `stopping`
};

// Runs until the session has ended and cleaned up: the body of the transcription thread.
void run_notes_session(Notes& notes, const platform::Services& app, SessionConfig config);

}  // namespace kf::notes
