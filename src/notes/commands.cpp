/*
 * Answers notes status, stop requests, tray labels and the program's end, all working on the
 * shared `Notes` state under its mutex `mu`. A stop only sets the session's stop flag and wakes
 * its capture; the recording stays stored until the session clears it. At the program's end the
 * same stop request is made, then the code polls until the recording is gone or the grace runs
 * out, and then ends transcriptions. Time comes from the runtime's clock when there is one, else
 * from the steady clock.
 */
#include "notes/commands.h"

#include <mutex>

#include "common/clock.h"
#include "notes/sentences.h"
#include "notes/status.h"
#include "notes/transcribe.h"

namespace kf::notes {

namespace {
std::chrono::steady_clock::time_point now_of(const platform::Services& app) {
    return app.runtime ? app.runtime->clock().now() : std::chrono::steady_clock::now();
}
}  // namespace

Result<json> notes_status(Notes& notes, const platform::Services& app) {
    return build_notes_status(notes, now_of(app));
}

void request_notes_stop(Notes& notes, const platform::Services&) {
    std::lock_guard<std::mutex> lock(notes.mu);
    // Only a session that has a stop flag is signalled; with none stored, this does nothing.
    if (notes.recording && notes.recording->stopping) {
        notes.recording->stopping->exchange(true, std::memory_order_seq_cst);
        // The flag is set before the wake, so whatever is woken already reads it as true.
        if (notes.recording->capture_wake) notes.recording->capture_wake->notify();
    }
}

Result<json> notes_stop(Notes& notes, const platform::Services& app) {
    request_notes_stop(notes, app);
    return notes_status(notes, app);
}

void set_notes_tray_state(const platform::Services& app, bool on) {
    if (!app.shell) return;
    app.shell->set_tray_item(kNotesTrayItem, on ? kTrayStopNotes : kTrayTakeNotes, std::nullopt, std::nullopt);
    app.shell->set_tray_tooltip(on ? kTooltipNotesOn : kTooltipNotesOff);
}

void end_notes_with_program(Notes& notes, const platform::Services& app, std::chrono::milliseconds grace) {
    request_notes_stop(notes, app);
    RealClock own;
    // `own` is used only when there is no runtime; it lives for the whole wait.
    Clock& clock = app.runtime ? app.runtime->clock() : own;
    const auto until = clock.now() + grace;
    // Each check takes the lock briefly and does not hold it across the 20 ms wait, so the session
    // can clear its recording in between.
    while (notes_recording(notes) && clock.now() < until)
        if (clock.wait_for(std::chrono::milliseconds(20)) == WaitResult::Stopped) break;
    // This runs even when the grace ran out with the recording still stored.
    end_transcriptions_for_exit(notes.data_dir());
}

bool notes_recording(const Notes& notes) {
    std::lock_guard<std::mutex> lock(notes.mu);
    return notes.recording.has_value();
}

}  // namespace kf::notes
