#include "notes/session.h"

#include <functional>
#include <mutex>
#include <thread>

#include "notes/capture.h"
#include "notes/commands.h"
#include "notes/transcribe.h"
#include "notes/unicode_text.h"

namespace kf::notes {

std::string clean_meeting_title(std::string_view title) {
    std::u32string out;
    for (char32_t c : decode_utf8(title)) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        if (out.size() == 160) break;
        out.push_back(c);
    }
    return encode_utf8(out);
}

namespace {

// The token goes into a request header: only the characters meeting tokens are made of.
bool token_chars_ok(const std::string& token) {
    if (token.empty()) return false;
    for (unsigned char c : token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

void remove_recording(Notes& notes, const std::shared_ptr<RecordingStats>& stats) {
    std::lock_guard<std::mutex> lock(notes.mu);
    if (notes.recording && notes.recording->stats == stats) notes.recording.reset();
}

// The body of the transcription thread: runs the session with what the start handed over.
void notes_pipeline_thread(Notes& notes, platform::Services services, SessionConfig cfg,
                           const std::shared_ptr<std::promise<void>>& done) {
    {
        // Everything the thread holds is let go before the session counts as ended.
        platform::Services s = std::move(services);
        run_notes_session(notes, s, std::move(cfg));
    }
    done->set_value();
}

}  // namespace

namespace {

// Starts the capture thread and waits (up to the ready limit) for it to say whether a sound
// source opened; answers the queue its pieces arrive on. On a failure the stop flag is set,
// so a capture thread that answers late ends at once.
Result<std::shared_ptr<PieceQueue>> start_capture(const platform::Services& app, const NotesSessionOptions& options,
                                                  const std::shared_ptr<StopFlag>& stopping,
                                                  const std::shared_ptr<RecordingStats>& stats,
                                                  const std::shared_ptr<WakeSignal>& wake) {
    auto pieces = std::make_shared<PieceQueue>();
    auto ready = std::make_shared<std::promise<std::optional<std::string>>>();
    auto ready_future = ready->get_future();
    auto once = std::make_shared<std::once_flag>();
    CaptureThreadArgs args;
    args.backend = options.backend ? options.backend : make_default_capture_backend();
    args.clock = app.runtime->clock_ptr();
    args.pieces = pieces;
    args.ready = [ready, once](std::optional<std::string> sentence) {
        std::call_once(*once, [&] { ready->set_value(std::move(sentence)); });
    };
    args.stopping = stopping;
    args.stats = stats;
    args.wake = wake;
    ready.reset();  // a capture thread that ends without reporting then breaks the promise
    std::thread(notes_capture_thread, std::move(args)).detach();

    std::optional<std::string> failure;
    if (ready_future.wait_for(options.ready_limit) != std::future_status::ready) {
        stopping->store(true);
        wake->notify();
        failure = kDevicesDidNotAnswer;
    } else {
        try {
            failure = ready_future.get();
        } catch (const std::future_error&) {
            stopping->store(true);
            wake->notify();
            failure = kDevicesDidNotAnswer;  // the thread went without a report
        }
    }
    if (failure) {
        pieces->close_receiver();
        return fail(std::move(*failure));
    }
    return pieces;
}

}  // namespace

Result<NotesSession> start_notes_session(Notes& notes, const platform::Services& app, NotesSessionStart start,
                                         NotesSessionOptions options) {
    if (!token_chars_ok(start.token)) return fail(kBadToken);
    if (start.meeting_id == 0) return fail(kNotStarted);
    const std::string title = clean_meeting_title(start.title);
    auto stopping = std::make_shared<StopFlag>(false);
    auto stats = std::make_shared<RecordingStats>();
    auto wake = std::make_shared<WakeSignal>();
    {
        std::lock_guard<std::mutex> lock(notes.mu);
        if (notes.recording) return fail(kAlreadyOn);
        notes.recording = Recording{title, app.runtime->clock().now(), stopping, stats, start.meeting_id, wake};
        notes.last.reset();
    }
    // Pieces of an earlier session that ended with the program must not linger.
    empty_notes_tmp(notes.data_dir());

    std::shared_ptr<PieceQueue> pieces = options.pieces;
    if (!pieces) {
        auto capturing = start_capture(app, options, stopping, stats, wake);
        if (!capturing) {
            remove_recording(notes, stats);
            return capturing.failure();
        }
        pieces = *capturing;
    }

    auto done = std::make_shared<std::promise<void>>();
    NotesSession session{pieces, stopping, stats, done->get_future().share()};
    SessionConfig cfg{start.meeting_id,
                      std::move(start.token),
                      pieces,
                      stats,
                      stopping,
                      std::move(options.transcriber),
                      options.stop_grace,
                      wake};
    std::thread(notes_pipeline_thread, std::ref(notes), app, std::move(cfg), done).detach();

    set_notes_tray_state(app, true);
    return session;
}

}  // namespace kf::notes
