/*
 * Posts one capture body to the site and maps the reply to an outcome, which upload_outcome_name
 * turns into text. Transport failures, 429 and other statuses are retried after a growing wait.
 */
#include "notes/upload.h"

#include "notes/notes_state.h"

namespace kf::notes {

UploadOutcome post_capture(const Notes& notes, Clock& clock, const std::string& token, const json& body) {
    const std::string url = notes.site_base() + kCapturePath;
    for (int attempt = 0; attempt < kCaptureAttempts; ++attempt) {
        const HttpResponse resp = notes.client().post_json(url, body, token);
        // The body is never read, so a reply that only overran the body cap still counts.
        if (resp.transport_ok() || (resp.error == HttpError::TooLarge && resp.status != 0)) {
            const long s = resp.status;
            if (s >= 200 && s <= 299) return UploadOutcome::Accepted;
            if (s == 401) return UploadOutcome::StoppedBySite;
            // A 429, a 5xx, a 3xx or a transport failure falls through to the wait and another
            // try.
            if (s >= 400 && s <= 499 && s != 429) return UploadOutcome::NotDelivered;
        }
        // The waits are 1500, 3000, 4500 and 6000 ms; the last one also follows the final try
        // before NotDelivered is returned.
        clock.wait_for(Millis((attempt + 1) * 1500));
    }
    return UploadOutcome::NotDelivered;
}

const char* upload_outcome_name(UploadOutcome o) {
    switch (o) {
        case UploadOutcome::Accepted: return "accepted";
        case UploadOutcome::StoppedBySite: return "stopped by the site";
        case UploadOutcome::NotDelivered: return "not delivered";
    }
    return "?";
}

}  // namespace kf::notes
