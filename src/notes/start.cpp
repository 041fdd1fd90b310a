#include "notes/start.h"

#include <mutex>
#include <optional>

#include "build_config.h"
#include "notes/commands.h"
#include "notes/transcriber_files.h"

namespace kf::notes {

namespace {
std::chrono::steady_clock::time_point now_of(const platform::Services& app) {
    return app.runtime ? app.runtime->clock().now() : std::chrono::steady_clock::now();
}
}  // namespace

bool meeting_token_ok(std::string_view token, std::string_view prefix) {
    if (token.size() < prefix.size() || token.substr(0, prefix.size()) != prefix) return false;
    if (token.size() < prefix.size() + 30 || token.size() > prefix.size() + 60) return false;
    for (unsigned char c : token.substr(prefix.size())) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

bool meeting_token_ok(std::string_view token) { return meeting_token_ok(token, KF_MEETING_TOKEN_PREFIX); }

std::string start_notes_question(const std::string& title) {
    return "Start AI notes for \"" + title +
           "\"?\n\nYour microphone and this computer's sound will be transcribed on this PC. Only the text goes to "
           "Kelpford; the audio is never uploaded or kept.\n\nTell the people in the meeting. A line to paste in the "
           "chat is in the \"AI notes on\" window.";
}

bool confirm_start_notes_dialog(const platform::Services& app, const std::string& title) {
    if (!app.dialogs) return false;
    return app.dialogs->ask(kConfirmTitle, start_notes_question(title), kConfirmYes, kConfirmNo);
}

std::future<bool> start_notes_confirmation(const platform::Services& app, const std::string& title) {
    return app.runtime->run_blocking([app, title] { return confirm_start_notes_dialog(app, title); });
}

Result<json> notes_start(Notes& notes, const platform::Services& app, std::uint64_t meeting_id,
                         const std::string& token, const std::string& title, NotesSessionOptions options) {
    // The token is looked at first: it decides whether the caller is the service at all.
    if (!meeting_token_ok(token)) return fail(kBadToken);
    if (meeting_id == 0) return fail(kNotStarted);
    const std::string clean = clean_meeting_title(title);
    // Without the transcriber nothing is asked and a pre-approval stays for a later start.
    if (!transcriber_ready(notes)) return fail(kNeedTranscriber);

    bool preapproved = false;
    {
        std::lock_guard<std::mutex> lock(notes.mu);
        if (notes.recording) return fail(kAlreadyOnStopFirst);
        if (notes.preapproved_until) {
            // Taken by this start whether or not it still holds, and whatever happens later.
            preapproved = now_of(app) < *notes.preapproved_until;
            notes.preapproved_until.reset();
        }
    }

    if (!preapproved) {
        bool confirmed = false;
        try {
            confirmed = start_notes_confirmation(app, clean).get();
        } catch (...) {
            confirmed = false;  // the dialog's task failed
        }
        if (!confirmed) return fail(kNotConfirmed);
    }

    // Stores the recording (or finds one a second start stored meanwhile), opens the sound
    // devices and waits for them, starts the transcription thread and turns the tray on.
    auto started = start_notes_session(notes, app, {meeting_id, token, clean}, std::move(options));
    if (!started) return fail(started.error());

    // From here on nothing fails: the window and the notification are best effort.
    if (app.shell) app.shell->open_window(kNotesWindow);
    if (app.notifier) app.notifier->notify(kNotesOnTitle, kNotesOnBody);
    return notes_status(notes, app);
}

void toggle_notes_from_tray(Notes& notes, const platform::Services& app) {
    if (!notes_recording(notes)) {
        // A moment past the clock's end is no moment: then nothing is pre-approved.
        const auto now = now_of(app);
        std::optional<std::chrono::steady_clock::time_point> until;
        if (now <= std::chrono::steady_clock::time_point::max() - kNotesPreapproval) until = now + kNotesPreapproval;
        {
            std::lock_guard<std::mutex> lock(notes.mu);
            notes.preapproved_until = until;
        }
        if (app.shell) app.shell->show_main_window(std::string("meetings.html?start=1"));
        return;
    }
    request_notes_stop(notes, app);
}

bool notes_window_may_close(const Notes& notes) { return !notes_recording(notes); }

}  // namespace kf::notes
