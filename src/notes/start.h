#pragma once
// Starting AI notes from a page: the meeting token and title checks, the person's
// confirmation (or the tray's pre-approval), then the session's engine, the tray's "on"
// state, the notes window and the start notification. Also the tray's notes item and the
// notes window's close rule.
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "notes/notes_state.h"
#include "notes/sentences.h"
#include "notes/session.h"
#include "platform/services.h"

namespace kf::notes {

// The label of the small always-on-top window shown while notes record.
inline constexpr const char* kNotesWindow = "notes";
// How long the tray's notes item lets one start skip the confirmation.
inline constexpr std::chrono::seconds kNotesPreapproval{60};

// The service's meeting tokens: the six-character prefix the service issues them with, then 30
// to 60 ASCII letters, digits, "_" or "-".
bool meeting_token_ok(std::string_view token, std::string_view prefix);
bool meeting_token_ok(std::string_view token);  // with the compiled-in prefix

// The confirmation's text for a cleaned title.
std::string start_notes_question(const std::string& title);
// Shows the blocking yes/no dialog (the platform runs it on the main thread); true only for
// "Start notes". False when there is no dialog service.
bool confirm_start_notes_dialog(const platform::Services& app, const std::string& title);
// Runs the dialog on the blocking pool; the future yields the answer.
std::future<bool> start_notes_confirmation(const platform::Services& app, const std::string& title);

// The command `notes_start`: answers the notes status once the session records, or one
// sentence. Runs on a background task: it waits for the person and for the sound devices.
// `options` only swaps the engine's parts (sound system, transcriber) in tests.
Result<json> notes_start(Notes& notes, const platform::Services& app, std::uint64_t meeting_id,
                         const std::string& token, const std::string& title, NotesSessionOptions options = {});

// The tray's notes item: with nothing recording, one start in the next 60 s skips the
// confirmation and the main window goes to the meetings page; while recording, asks the
// session to end.
void toggle_notes_from_tray(Notes& notes, const platform::Services& app);

// The notes window's close rule: a close request is refused while a recording exists.
bool notes_window_may_close(const Notes& notes);

}  // namespace kf::notes
