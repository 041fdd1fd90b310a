/*
 * Builds the JSON bodies of the helper's requests to the service, sends them as POST requests and
 * turns each HTTP response into a ServiceReply or a failure sentence. helper_post and
 * post_check_in both go through the one private post, which sets the content type and bearer
 * token, turns off redirects and caps the reply size. Only check-ins keep the reply's text, and
 * only they can compare an arriving reply with the previous one. The sentence helpers then read a
 * PostResult: a request that reached nothing gives its error, an accepted reply gives nothing, and
 * any other reply gives its "message" member or the caller's fallback.
 */
#include "helper/requests.h"

#include "common/text.h"
#include "common/utf8.h"
#include "common/version.h"

namespace kf::helper {

// The nesting depth is checked on the raw text first, so a deeply nested reply is refused before
// anything is built; either failure gives nothing.
std::optional<json> parse_reply(std::string_view body) {
    if (!json_nesting_within(body, kMaxJsonDepth)) return std::nullopt;
    return parse_json(body);
}

namespace {
PostResult post(const Helper& h, std::string_view path, std::string body_text, const std::optional<std::string>& token,
                size_t max_reply_bytes, bool keep_text, const std::string* known_text) {
    HttpRequest req;
    req.method = "POST";
    req.url = h.site_base_url + std::string(path);
    req.headers.emplace_back("content-type", "application/json");
    req.body = std::move(body_text);
    req.bearer = token;
    req.follow_redirects = false;
    req.max_body = max_reply_bytes;
    // The same reply as last time is only compared as it arrives, never copied.
    req.same_as = known_text;
    HttpResponse res = h.client.send(req);

    // No status means no response arrived: no connection, name lookup, TLS or time-out.
    if (res.status <= 0) return fail(kCannotReach);
    ServiceReply out;
    // The status is clamped to fit 16 bits, so a status of 70000 is stored as 65535.
    out.status = res.status > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(res.status);
    // A response whose body could not be read in full (too large, cut off) has no reply.
    if (res.transport_ok()) {
        // A body equal to known_text is neither parsed nor kept: unchanged alone tells the caller,
        // and reply and text stay empty.
        if (res.same_body) {
            out.unchanged = true;
            return out;
        }
        // A body that is not valid JSON leaves reply empty but keeps the status, so callers still
        // see the HTTP code.
        if (auto parsed = parse_reply(res.body)) out.reply = std::move(*parsed);
        if (keep_text) out.text = std::move(res.body);
    } else if (res.error == HttpError::TooLarge) {
        out.too_large = true;
        out.cut_body = std::move(res.body);
    }
    return out;
}
}  // namespace

PostResult helper_post(const Helper& h, std::string_view path, const json& body,
                       const std::optional<std::string>& token, size_t max_reply_bytes) {
    // No known text and no kept body here: only check-ins compare a reply with the last one.
    return post(h, path, to_compact(body), token, max_reply_bytes, false, nullptr);
}

PostResult post_check_in(const Helper& h, std::string body_text, const std::string& token,
                         const std::string* known_text) {
    return post(h, kDevicePath, std::move(body_text), token, kMaxCheckInReplyBytes, true, known_text);
}

const std::string& poll_body_text() {
    // The same for the life of the program: written once, not at every check-in.
    static const std::string text = to_compact(poll_body());
    return text;
}

std::string reply_message_or(const json& reply, std::string_view fallback) {
    return string_member(reply, "message").value_or(std::string(fallback));
}

// An empty sentence means the reply was accepted.
std::string failure_sentence(const PostResult& r, std::string_view fallback) {
    if (!r) return r.error();
    if (r->accepted()) return {};
    return reply_message_or(r->reply, fallback);
}

Result<json> accepted_reply(const PostResult& r, std::string_view fallback) {
    if (r && r->accepted()) return r->reply;
    return fail(failure_sentence(r, fallback));
}

std::string app_version() { return std::string(kAppVersion); }

// For example, on 64-bit ARM this gives kSystemName followed by " (aarch64)".
std::string enroll_os_text() {
#if defined(__x86_64__) || defined(_M_X64)
    const char* arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    const char* arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    const char* arch = "x86";
#else
    const char* arch = "unknown";
#endif
    return std::string(actions::kSystemName) + " (" + arch + ")";
}

// The code is trimmed of surrounding white space, so " ABC " is sent as "ABC".
json preview_body(std::string_view code) { return json{{"code", trim_white_space(code)}}; }

json enroll_body(std::string_view code, std::string_view device_name, std::string_view confirmed_workspace,
                 bool owner_approvals) {
    // The code and device name are trimmed, but the confirmed workspace is sent exactly as given.
    return json{{"code", trim_white_space(code)},
                {"device_name", trim_white_space(device_name)},
                {"os", enroll_os_text()},
                {"confirmed_workspace", std::string(confirmed_workspace)},
                {"owner_approvals", owner_approvals},
                {"app_version", app_version()}};
}

json poll_body() { return json{{"action", "poll"}, {"app_version", app_version()}}; }

json folders_body(const std::vector<Folder>& folders) {
    json list = json::array();
    for (const auto& f : folders) list.push_back(json{{"path", f.path}, {"label", f.label}});
    return json{{"action", "folders"}, {"folders", std::move(list)}};
}

json pause_body(bool paused) { return json{{"action", "pause"}, {"paused", paused}}; }

json revoke_body() { return json{{"action", "revoke"}}; }

json activity_body() { return json{{"action", "activity"}}; }

json decide_body(std::optional<std::uint64_t> job_id, std::optional<std::uint64_t> session_id,
                 std::string_view decision, const std::optional<std::string>& mode) {
    // An absent id is sent as 0, so a decision on a job without a session sends session_id 0 and
    // no mode even when a mode is passed.
    json body{{"action", "decide"},
              {"job_id", job_id.value_or(0)},
              {"session_id", session_id.value_or(0)},
              {"decision", std::string(decision)}};
    // A mode belongs to a service visit only.
    if (session_id && mode) body["mode"] = *mode;
    return body;
}

json consent_body(const Consents& c) {
    return json{{"action", "consent"},
                {"consents",
                 {{"fix", c.fix},
                  {"tasks", c.tasks},
                  {"screen", c.screen},
                  {"auto", c.auto_},
                  {"owner_approvals", c.owner_approvals}}}};
}

}  // namespace kf::helper
