/*
 * Builds the status object as JSON, all under the Notes lock, in three parts: fixed facts
 * (available, version, piece length, consent line), the transcriber's setup state, and either the
 * running recording or null. The recording part turns the monotonic `now` into whole elapsed
 * seconds and copies the stats' atomic counters one by one. `last` is copied as it stands, or
 * null.
 */
#include "notes/status.h"

#include <mutex>

#include "common/version.h"
#include "notes/transcriber_files.h"

namespace kf::notes {

NotesStatus build_notes_status(Notes& notes, std::chrono::steady_clock::time_point now) {
    // The lock is held to the end, so the recording, the setup fields and `last` come from one
    // moment; transcriber_ready only reads metadata, so calling it here is fine.
    std::lock_guard<std::mutex> lock(notes.mu);
    json st = json::object();
    st["available"] = true;
    st["app_version"] = std::string(kAppVersion);
    st["chunk_seconds"] = kChunkSeconds;
    st["consent_line"] = kConsentLine;

    json whisper = json::object();
    whisper["ready"] = transcriber_ready(notes);
    whisper["busy"] = notes.setup_running;
    whisper["progress"] = static_cast<unsigned>(notes.progress);
    whisper["error"] = notes.setup_error ? json(*notes.setup_error) : json(nullptr);
    whisper["download_mb"] = kDownloadMb;
    st["whisper"] = std::move(whisper);

    if (notes.recording) {
        const Recording& r = *notes.recording;
        // A `now` at or before the start gives zero rather than a negative span; seconds are
        // truncated, so 90.7 s shows as 90.
        const auto elapsed = now > r.started ? now - r.started : std::chrono::steady_clock::duration::zero();
        json rec = json::object();
        rec["meeting_id"] = r.meeting_id;
        rec["title"] = r.title;
        rec["seconds"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        // A recording without stats still reports: counts become 0, flags false and the error
        // null.
        const RecordingStats* s = r.stats.get();
        rec["words"] = s ? s->words.load() : 0u;
        rec["segments"] = s ? s->segments.load() : 0u;
        rec["backlog"] = s ? s->backlog.load() : 0u;
        rec["transcribing"] = s ? s->transcribing.load() : false;
        rec["mic"] = s ? s->mic.load() : false;
        rec["system"] = s ? s->system.load() : false;
        rec["stopping"] = r.stopping ? r.stopping->load() : false;
        std::optional<std::string> err = s ? s->error() : std::nullopt;
        rec["error"] = err ? json(*err) : json(nullptr);
        st["recording"] = std::move(rec);
    } else {
        st["recording"] = nullptr;
    }
    st["last"] = notes.last ? *notes.last : json(nullptr);
    return st;
}

}  // namespace kf::notes
