#pragma once
// Sending transcript segments to the service's capture endpoint with the meeting token.
#include <string>

#include "common/clock.h"
#include "common/json.h"

namespace kf::notes {

class Notes;

enum class UploadOutcome { Accepted, StoppedBySite, NotDelivered };

inline constexpr const char* kCapturePath = "/api/meetings/capture";
inline constexpr int kCaptureAttempts = 4;

// One capture request body, tried up to four times: 2xx is accepted, 401 means the site
// ended the session, other 4xx (but 429) are not retried; anything else waits 1.5 s, 3 s,
// 4.5 s, 6 s on `clock` after the failed attempt. Never follows a redirect (bearer request).
UploadOutcome post_capture(const Notes& notes, Clock& clock, const std::string& token, const json& body);

const char* upload_outcome_name(UploadOutcome o);

}  // namespace kf::notes
