#pragma once
// Every exchange with the service is one POST of a JSON object. helper_post sends it;
// callers turn anything but status 200 into one sentence with reply_message_or.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "helper/helper_state.h"
#include "helper/sentences.h"

namespace kf::helper {

inline constexpr const char* kPreviewPath = "/api/remote/enroll/preview";
inline constexpr const char* kEnrollPath = "/api/remote/enroll";
inline constexpr const char* kDevicePath = "/api/remote/device";

// A response of the service: its status with its body parsed as JSON.
struct ServiceReply {
    std::uint16_t status = 0;
    json reply;  // null when the body was empty or not JSON
    // The body passed the request's cap: `reply` is null and `cut_body` holds its first bytes.
    bool too_large = false;
    std::string cut_body;
    // Check-ins only (post_check_in): the body as received, and whether it was the same text
    // as the reply already held, in which case `reply` is left null and `text` empty.
    std::string text;
    bool unchanged = false;

    bool accepted() const { return status == 200; }
};

// The outcome of one request: the service's response (whatever its status), or the
// cannot-reach sentence when no response arrived at all.
using PostResult = Result<ServiceReply>;

// POSTs `body` to the service's `path` (beginning with "/"), with "Bearer <token>" when a
// token is given. Never follows a redirect. Blocking; call from a task, never the main thread.
// Service replies are small; anything bigger is treated as an unreadable body.
inline constexpr size_t kMaxReplyBytes = 4u << 20;
// A check-in reply carries the job: its arguments may name up to 100 paths of up to 32,767
// characters each, written into a text inside the reply, where every character may take
// seven bytes. 32 MiB holds the largest job the catalogue can take.
inline constexpr size_t kMaxCheckInReplyBytes = 32u << 20;

PostResult helper_post(const Helper& h, std::string_view path, const json& body,
                       const std::optional<std::string>& token, size_t max_reply_bytes = kMaxReplyBytes);

// The check-in's POST of `body_text` (with the check-in's reply cap): as helper_post, but the
// body comes back as `text` too, and a body equal to `*known_text` is only compared as it
// arrives, neither kept nor read again.
PostResult post_check_in(const Helper& h, std::string body_text, const std::string& token,
                         const std::string* known_text);

// A body from the service as JSON; nothing when it is not JSON or nests deeper than
// kMaxJsonDepth (real replies and job arguments are a few levels deep).
std::optional<json> parse_reply(std::string_view body);

// The reply's `message` when it is a JSON string (also an empty one), else `fallback`.
std::string reply_message_or(const json& reply, std::string_view fallback);

// The one sentence a caller shows for a request that did not succeed: the cannot-reach
// sentence, or reply_message_or with the operation's own sentence. Empty for success.
std::string failure_sentence(const PostResult& r, std::string_view fallback);

// The reply of a request the service accepted (status 200), or failure_sentence's sentence.
Result<json> accepted_reply(const PostResult& r, std::string_view fallback);

// The program's version text, sent as `app_version`.
std::string app_version();
// The `os` text of an enrolment: the system and the processor architecture of the build.
std::string enroll_os_text();

// Request bodies (keys in ascending byte order, as every plain json object writes them).
json preview_body(std::string_view code);
json enroll_body(std::string_view code, std::string_view device_name, std::string_view confirmed_workspace,
                 bool owner_approvals);
json poll_body();
// poll_body() as the compact text a check-in sends.
const std::string& poll_body_text();
json folders_body(const std::vector<Folder>& folders);
json pause_body(bool paused);
json revoke_body();
json activity_body();
json decide_body(std::optional<std::uint64_t> job_id, std::optional<std::uint64_t> session_id,
                 std::string_view decision, const std::optional<std::string>& mode);
json consent_body(const Consents& c);

}  // namespace kf::helper
