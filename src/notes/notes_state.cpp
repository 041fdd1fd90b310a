/*
 * Builds the notes' HTTP client and holds the out-of-line parts of the shared notes state: the
 * session's error sentence under its own mutex, the outcome's JSON form and the Notes
 * constructors.
 */
#include "notes/notes_state.h"

#include <utility>

#include "build_config.h"
#include "common/known_folders.h"

namespace kf::notes {

HttpClient make_notes_http_client() {
    // A 60-second time-out per request.
    return HttpClient(HttpClient::Options{kNotesUserAgent, std::chrono::milliseconds(60'000)});
}

void RecordingStats::set_error(std::optional<std::string> sentence) {
    std::lock_guard<std::mutex> lock(error_mu_);
    error_ = std::move(sentence);
}

std::optional<std::string> RecordingStats::error() const {
    std::lock_guard<std::mutex> lock(error_mu_);
    return error_;
}

json NotesOutcome::to_json() const { return json{{"meeting_id", meeting_id}, {"message", message}, {"ok", ok}}; }

Notes::Notes(HttpClient client) : Notes(std::move(client), KF_SITE, local_app_dir()) {}

// Every trailing slash is stripped, so "site/" and "site//" both become "site". A base made only
// of slashes becomes empty.
Notes::Notes(HttpClient client, std::string site_base, std::optional<std::filesystem::path> data_dir)
    : client_(std::move(client)), site_base_(std::move(site_base)), data_dir_(std::move(data_dir)) {
    while (!site_base_.empty() && site_base_.back() == '/') site_base_.pop_back();
}

}  // namespace kf::notes
