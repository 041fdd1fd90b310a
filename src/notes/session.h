#pragma once
// Starting a notes session's engine from code: the recording is stored, the capture and
// transcription threads start, and the tray shows notes are on. The page's checks, the
// person's confirmation, the notes window and the start notification belong to the command
// that calls this.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "common/result.h"
#include "notes/audio_piece.h"
#include "notes/notes_state.h"
#include "notes/pipeline.h"
#include "notes/sentences.h"
#include "platform/services.h"

namespace kf::notes {

class CaptureBackend;

struct NotesSessionStart {
    std::uint64_t meeting_id = 0;
    std::string token;  // the meeting's bearer token for the uploads; never logged
    std::string title;
};

struct NotesSessionOptions {
    Transcriber transcriber;  // empty: the local transcriber program
    // When given, no capture thread starts: the caller feeds pieces (tests, scripted meetings)
    // and closes the sender side when done.
    std::shared_ptr<PieceQueue> pieces;
    std::shared_ptr<CaptureBackend> backend;  // empty: the system's sound server
    std::chrono::milliseconds ready_limit{10'000};
    std::chrono::milliseconds stop_grace = kStopGrace;
};

struct NotesSession {
    std::shared_ptr<PieceQueue> pieces;
    std::shared_ptr<StopFlag> stopping;
    std::shared_ptr<RecordingStats> stats;
    std::shared_future<void> ended;  // ready once the transcription thread has cleaned up
};

// Drops control characters (U+0000..U+001F, U+007F..U+009F) and keeps the first 160 characters.
std::string clean_meeting_title(std::string_view title);

// The running session, or one sentence.
Result<NotesSession> start_notes_session(Notes& notes, const platform::Services& app, NotesSessionStart start,
                                         NotesSessionOptions options = {});

}  // namespace kf::notes
