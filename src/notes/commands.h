#pragma once
// The notes commands that answer at once, the one way to ask a session to end, and the
// tray's notes state.
#include <chrono>

#include "common/json.h"
#include "common/result.h"
#include "notes/notes_state.h"
#include "platform/services.h"

namespace kf::notes {

inline constexpr const char* kNotesTrayItem = "notes";

// Answers the notes status. Never fails.
Result<json> notes_status(Notes& notes, const platform::Services& app);
// Asks the running session (if any) to end, then answers the status. Never fails.
Result<json> notes_stop(Notes& notes, const platform::Services& app);
// Sets the running session's stop flag; the recording stays stored until the session ends.
void request_notes_stop(Notes& notes, const platform::Services& app);
// Relabels the tray's notes item and the tooltip for notes on or off. Any thread.
void set_notes_tray_state(const platform::Services& app, bool on);
// How long the program's end waits for a running session to send its last words: the final
// piece takes seconds to transcribe on an ordinary computer, and a log-out gives a program
// longer than this to end.
inline constexpr std::chrono::milliseconds kNotesExitGrace{10'000};
// For the program's end, whatever ends it (Quit, a signal, the display gone, the log-out): the
// running session is asked to stop as Stop does and given up to `grace` to end; then running
// transcribers are ended and `notes-tmp` is emptied. Transcriptions never start afterwards.
void end_notes_with_program(Notes& notes, const platform::Services& app,
                            std::chrono::milliseconds grace = kNotesExitGrace);
// True while a recording is stored (the updater waits with installs meanwhile).
bool notes_recording(const Notes& notes);

}  // namespace kf::notes
