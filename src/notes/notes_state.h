#pragma once
// The AI notes' shared state for the whole program: one `Notes` instance, created at
// start-up, holding the running recording, the transcriber install's state and how the
// previous session ended. Nothing here is stored on disk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/http.h"
#include "common/json.h"
#include "common/version.h"

namespace kf::notes {

// The user agent and time-out of the notes' HTTP client (uploads and transcriber downloads).
inline constexpr const char* kNotesUserAgent = "Kelpford-Notes/" KF_VERSION;
HttpClient make_notes_http_client();

// A session's counters, shared by the status, the capture thread and the transcription
// thread. Lives until the last of them lets go.
struct RecordingStats {
    // The latest problem sentence of the session; read and written under `error_mu`.
    // Lock order: the Notes lock may be held when taking `error_mu`, never the other way.
    void set_error(std::optional<std::string> sentence);
    std::optional<std::string> error() const;

    std::atomic<std::uint64_t> words{0};
    std::atomic<std::uint64_t> segments{0};
    std::atomic<std::uint64_t> backlog{0};
    std::atomic<bool> transcribing{false};
    std::atomic<bool> mic{false};
    std::atomic<bool> system{false};
    std::atomic<bool> stopped_by_site{false};
    // Pieces the transcriber could not keep up with and that were skipped (bounded piece queue).
    std::atomic<std::uint64_t> pieces_skipped{0};

private:
    mutable std::mutex error_mu_;
    std::optional<std::string> error_;
};

using StopFlag = std::atomic<bool>;

struct Recording {
    std::string title;  // cleaned: no control characters, at most 160 characters
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<StopFlag> stopping;  // only ever goes from false to true
    std::shared_ptr<RecordingStats> stats;
    std::uint64_t meeting_id = 0;  // never 0
    // Notified with every stop: the capture thread sleeps until its next cut otherwise.
    std::shared_ptr<WakeSignal> capture_wake;
};

// How a session ended; kept in `Notes::last` as a JSON object {meeting_id, message, ok}.
struct NotesOutcome {
    std::uint64_t meeting_id = 0;
    std::string message;
    bool ok = false;

    json to_json() const;
};

// The status object every notes command answers with (built fresh, never stored).
using NotesStatus = json;

class Notes {
public:
    // `site_base` is the service's base address (no trailing slash needed); `data_dir` is the
    // application's local data folder, none when it cannot be resolved.
    explicit Notes(HttpClient client);
    Notes(HttpClient client, std::string site_base, std::optional<std::filesystem::path> data_dir);
    Notes(const Notes&) = delete;
    Notes& operator=(const Notes&) = delete;

    const HttpClient& client() const { return client_; }
    const std::string& site_base() const { return site_base_; }
    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }

    // The Notes lock: held only for short reads and updates, never across a dialog, a
    // thread start, a service call, a download, a wait or a child process.
    mutable std::mutex mu;

    // Everything below is guarded by `mu`.
    std::optional<Recording> recording;
    std::optional<std::string> setup_error;
    std::optional<std::chrono::steady_clock::time_point> preapproved_until;
    std::optional<json> last;  // a NotesOutcome object
    bool setup_running = false;
    std::uint8_t progress = 0;

private:
    HttpClient client_;
    std::string site_base_;
    std::optional<std::filesystem::path> data_dir_;
};

}  // namespace kf::notes
