#pragma once
// Signed jobs: verification, the gates every job passes, running it from the action
// catalogue and reporting the outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "helper/helper_state.h"
#include "helper/sentences.h"
#include "platform/services.h"

namespace kf::helper {

// The job of a check-in reply, as the service sent it (every member optional on the wire:
// the gates read each one strictly).
using SignedJob = json;
// The body of the `finish` request that reports a job's outcome.
using FinishReport = json;

// First line of every signed text; the service signs with the same tag.
inline constexpr const char* job_signature_tag = "KFJOB/v1";

// The eight-line text the signature covers.
std::string job_signed_text(const SignedJob& job);
// 64 lower-case hex digits of HMAC-SHA256(secret, signed text).
std::string job_signature(const SignedJob& job, std::string_view secret);
// Whether `sig` is exactly the right signature (constant-time over all 64 bytes).
bool job_signature_matches(const SignedJob& job, std::string_view secret);

// The expiry as seconds since 1970 (UTC); nothing when it cannot be read or overflows.
std::optional<std::int64_t> job_expiry_secs(const json& expires_at);
// Whether a job with this `expires_at` may still run at `now` (a 60 s grace, overflow = expired).
bool job_not_expired(const json& expires_at, std::int64_t now);

// Unsigned integer members as the gates read them: a JSON unsigned integer, else nothing.
std::optional<std::uint64_t> job_uint(const SignedJob& job, const char* key);

// The gates in order: passes, or fails with the refusal sentence of the first that fails.
// `record` is the live record (nothing: the computer is no longer connected).
Result<void> job_refusal(const SignedJob& job, const std::optional<Saved>& record, std::string_view secret, bool paused,
                         std::int64_t now);

// Whether the notification is shown for this action: the catalogue's own risk decides
// ("read" actions run quietly), never a field of the job.
bool job_announced(std::string_view action_id);

// Runs one job from a check-in reply: gates, activity entry, the action, the report.
// Blocks until the report is sent or given up. `creds` are the check-in's credentials.
void run_job(Helper& h, const platform::Services& app, const SignedJob& job, const DeviceCredentials& creds);

// A check-in reply too large to read: when the id of its job can be read from `cut_body`
// (the reply's first bytes), that job is refused and reported and the view says so. False
// when no id could be read: nothing was offered that could be refused, nothing is done.
bool refuse_oversized_job(Helper& h, const platform::Services& app, std::string_view cut_body,
                          const DeviceCredentials& creds);

// True while an accepted job (its action or its report) is under way.
bool job_running(const Helper& h);

}  // namespace kf::helper
