#include "helper/jobs.h"

#include <algorithm>
#include <exception>

#include "actions/catalogue.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "helper/activity.h"
#include "helper/record.h"
#include "helper/requests.h"
#include "helper/state_view.h"
#include "common/utf8.h"

namespace kf::helper {

namespace {

using i128 = __int128;
using actions::ActionResult;

constexpr size_t kHowToMax = 2000;
constexpr int kFinishSends = 3;
constexpr auto kFinishRetryWait = std::chrono::seconds(5);

// A member as a line of the signed text: a string's characters, a number as the JSON
// writer writes it, anything else (or nothing) as an empty line.
std::string signed_piece(const SignedJob& job, const char* key) {
    const json* m = find_member(job, key);
    if (m && m->is_string()) return m->get<std::string>();
    if (m && m->is_number()) return m->dump();
    return {};
}

// A signed 64-bit decimal: an optional sign and one or more ASCII digits, nothing else.
std::optional<std::int64_t> parse_i64_piece(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    i128 v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
        if (v > (i128(1) << 63)) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// The first three pieces of `s` split at `sep`, each a signed 64-bit decimal.
std::optional<std::array<std::int64_t, 3>> three_pieces(std::string_view s, char sep) {
    std::array<std::int64_t, 3> out{};
    for (size_t k = 0; k < 3; ++k) {
        auto pos = s.find(sep);
        std::string_view piece = pos == std::string_view::npos ? s : s.substr(0, pos);
        auto v = parse_i64_piece(piece);
        if (!v) return std::nullopt;
        out[k] = *v;
        if (pos == std::string_view::npos) {
            if (k < 2) return std::nullopt;
            break;
        }
        s.remove_prefix(pos + 1);
    }
    return out;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (years starting in
// March, 400-year eras). Pieces outside their usual range carry over. 128-bit throughout,
// so no input can overflow.
i128 days_from_civil(i128 y, i128 m, i128 d) {
    y -= m <= 2 ? 1 : 0;
    i128 era = (y >= 0 ? y : y - 399) / 400;
    i128 yoe = y - era * 400;
    i128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The gates after the signature, in order (the signature has been checked by then).
Result<void> gates_after_signature(const SignedJob& job, const std::optional<Saved>& record, bool paused,
                                   std::int64_t now) {
    auto device_id = job_uint(job, "device_id");
    if (!record || !device_id || *device_id != record->device_id) return fail(kRefusedDevice);
    if (!job_not_expired(member_or_null(job, "expires_at"), now)) return fail(kRefusedExpired);
    // The signature covers the id's text, the replay guard its number: an id that is not a
    // plain unsigned integer could never be told apart from another, so it is refused.
    auto job_id = job_uint(job, "job_id");
    if (!job_id) return fail(kRefusedNoId);
    if (std::find(record->executed.begin(), record->executed.end(), *job_id) != record->executed.end())
        return fail(kRefusedReplay);
    if (paused) return fail(kRefusedPaused);
    auto action = string_member(job, "action").value_or("");
    const actions::CatalogueEntry* entry = actions::find_action(action);
    if (!entry) return fail(actions::unknown_action_sentence(action));
    const auto& c = record->consents;
    bool allowed = (entry->consent == "fix" && c.fix) || (entry->consent == "tasks" && c.tasks) ||
                   (entry->consent == "screen" && c.screen);
    if (!allowed) return fail(kRefusedConsent);
    return {};
}

std::uint64_t report_id(const SignedJob& job) { return job_uint(job, "job_id").value_or(0); }

// An id of 2^64 or more is read as a floating-point number, whose text differs from the
// digits the service signed: the job would fail on its signature when its fault is its id.
bool id_out_of_range(const SignedJob& job) { return member_or_null(job, "job_id").is_number_float(); }

// The first gates, which need no record: an id that can be told apart, then the signature.
// Checked outside the lock: the signature's hash takes a while.
Result<void> gates_before_record(const SignedJob& job, std::string_view secret) {
    if (id_out_of_range(job)) return fail(kRefusedNoId);
    if (!job_signature_matches(job, secret)) return fail(kRefusedSignature);
    return {};
}

// Reads what it can of a check-in reply cut short at its cap: the `job_id` and `what` of
// its `job`, when they come before the cut. Nothing is built but those two values.
class CutReplyScan : public nlohmann::json_sax<json> {
public:
    std::optional<std::uint64_t> job_id;
    std::optional<std::string> what;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t v) override {
        if (in_job_member("job_id")) job_id = v;
        return value();
    }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t& v) override {
        if (in_job_member("what")) what = v;
        return value();
    }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        if (depth_ == 1 && key_ == "job") in_job_ = true;
        ++depth_;
        key_.clear();
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ <= 2) key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        ++depth_;
        key_.clear();
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool in_job_member(const char* name) const { return in_job_ && depth_ == 2 && key_ == name; }
    bool value() {
        if (depth_ <= 2) key_.clear();
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) in_job_ = false;
        key_.clear();
        return true;
    }
    int depth_ = 0;
    bool in_job_ = false;
    std::string key_;
};

std::int64_t wall_secs(const platform::Services& app) {
    auto s = app.runtime ? unix_secs(app.runtime->clock().wall_now()) : unix_now_secs();
    return s > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(s);
}

void notify(const platform::Services& app, const std::string& title, const std::string& body) {
    if (!app.notifier) return;
    try {
        app.notifier->notify(title, body);
    } catch (...) {
    }
}

// Sends the finish report; resends after no response or a 5xx, at most three sends, with
// a 5 s pause after each failed send (the third included).
void send_finish(const Helper& h, const platform::Services& app, const json& body, const std::string& token) {
    for (int attempt = 0; attempt < kFinishSends; ++attempt) {
        auto r = helper_post(h, kDevicePath, body, token);
        if (r && r->status < 500) return;
        if (!app.runtime) return;
        if (app.runtime->clock().wait_for(kFinishRetryWait) == WaitResult::Stopped) return;
    }
}

// A refused job: recorded here with the bare sentence, reported once to the service.
void report_refusal(Helper& h, const platform::Services& app, std::uint64_t job_id, const std::string& what,
                    const std::string& refusal, const DeviceCredentials& creds) {
    record_activity(h, app, what, "refused", refusal, std::nullopt);
    json body{
        {"action", "finish"}, {"job_id", job_id}, {"ok", false}, {"summary", "Refused by this computer: " + refusal}};
    (void)helper_post(h, kDevicePath, body, creds.token);
}

}  // namespace

bool refuse_oversized_job(Helper& h, const platform::Services& app, std::string_view cut_body,
                          const DeviceCredentials& creds) {
    CutReplyScan scan;
    json::sax_parse(cut_body, &scan, json::input_format_t::json, false);
    // A refusal for an id the service never sent would answer for a job it never offered.
    if (!scan.job_id) return false;
    const std::string what = utf8_prefix(scan.what.value_or("A task"), kActivityWhatMax);
    report_refusal(h, app, *scan.job_id, what, kRefusedTooLarge, creds);
    {
        std::lock_guard lk(h.mu);
        if (h.device && h.device->device_id == creds.record.device_id) h.error = kJobTooLargeSentence;
    }
    emit_helper_state(h, app);
    return true;
}

std::string job_signed_text(const SignedJob& job) {
    std::string text = job_signature_tag;
    for (const char* key : {"job_id", "device_id", "client_id", "action", "args_json", "nonce", "expires_at"}) {
        text += '\n';
        text += signed_piece(job, key);
    }
    return text;
}

std::string job_signature(const SignedJob& job, std::string_view secret) {
    return hex_lower(hmac_sha256(secret, job_signed_text(job)));
}

bool job_signature_matches(const SignedJob& job, std::string_view secret) {
    std::string sig = string_member(job, "sig").value_or("");
    std::string want = job_signature(job, secret);
    if (sig.size() != want.size()) return false;
    return constant_time_equal(sig, want);
}

std::optional<std::int64_t> job_expiry_secs(const json& expires_at) {
    if (!expires_at.is_string()) return std::nullopt;
    std::string text = trim_ascii(expires_at.get_ref<const std::string&>());
    auto space = text.find(' ');
    if (space == std::string::npos) return std::nullopt;
    auto date = three_pieces(std::string_view(text).substr(0, space), '-');
    auto time = three_pieces(std::string_view(text).substr(space + 1), ':');
    if (!date || !time) return std::nullopt;
    i128 t = days_from_civil((*date)[0], (*date)[1], (*date)[2]) * 86400 + i128((*time)[0]) * 3600 +
             i128((*time)[1]) * 60 + i128((*time)[2]);
    if (t > INT64_MAX || t < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

bool job_not_expired(const json& expires_at, std::int64_t now) {
    auto t = job_expiry_secs(expires_at);
    if (!t) return false;
    return i128(now) - 60 < i128(*t);
}

std::optional<std::uint64_t> job_uint(const SignedJob& job, const char* key) { return uint_member(job, key); }

Result<void> job_refusal(const SignedJob& job, const std::optional<Saved>& record, std::string_view secret, bool paused,
                         std::int64_t now) {
    if (auto gates = gates_before_record(job, secret); !gates) return gates;
    return gates_after_signature(job, record, paused, now);
}

bool job_announced(std::string_view action_id) {
    const actions::CatalogueEntry* entry = actions::find_action(action_id);
    return !entry || entry->risk != "read";
}

bool job_running(const Helper& h) { return h.job_active.load(); }

namespace {

// Gates a job and, when it passes, records it as accepted: the folders it may work in, or
// the refusal sentence. The gates after the signature read the live record and switch, and
// an accepted job is recorded in the same step: a job arriving after the computer was
// removed, re-enrolled or a consent unticked does not run, and nothing changes between the
// check and the record.
Result<std::vector<Folder>> accept_job(Helper& h, const platform::Services& app, const SignedJob& job,
                                       const DeviceCredentials& creds, std::uint64_t job_id, const std::string& what) {
    if (auto gates = gates_before_record(job, creds.secret); !gates) return gates.failure();
    std::lock_guard lk(h.mu);
    std::optional<Saved> live;
    if (h.device && h.device->device_id == creds.record.device_id) live = h.device;
    if (auto gates = gates_after_signature(job, live, h.paused.load(), wall_secs(app)); !gates) return gates.failure();
    auto& executed = h.device->executed;
    executed.push_back(job_id);
    if (executed.size() > kMaxExecuted)
        executed.erase(executed.begin(), executed.end() - static_cast<std::ptrdiff_t>(kMaxExecuted));
    h.working = what;
    h.job_active.store(true);
    return h.device->folders;
}

// Whatever happens while an accepted job runs, its work in progress ends with this scope.
class WorkInProgress {
public:
    explicit WorkInProgress(Helper& h) : h_(h) {}
    WorkInProgress(const WorkInProgress&) = delete;
    WorkInProgress& operator=(const WorkInProgress&) = delete;
    ~WorkInProgress() {
        {
            std::lock_guard lk(h_.mu);
            h_.working.reset();
        }
        h_.job_active.store(false);
    }

private:
    Helper& h_;
};

// The action on a worker thread of the runtime (it may take minutes); a helper that stops
// under it gives the stopped sentence rather than no result.
ActionResult run_job_blocking(const platform::Services& app, const std::string& action, const json& args,
                              const std::vector<Folder>& folders) {
    try {
        auto services = app;
        auto fut = app.runtime->run_blocking(
            [action, args, folders, services] { return actions::run_action(action, args, folders, services); });
        return fut.get();
    } catch (...) {
        // The service is told only that the helper stopped; what stopped it is for the log.
        log_line("the action " + action + " ended with an exception: " + current_exception_text());
        return fail(kHelperStopped);
    }
}

// The job's arguments: the JSON text it carries, or no arguments when that is not JSON.
json job_arguments(const SignedJob& job) {
    if (auto parsed = parse_reply(string_member(job, "args_json").value_or("{}"))) return std::move(*parsed);
    return json::object();
}

// The finish report of an action that ran (or failed to).
FinishReport finish_report(std::uint64_t job_id, const ActionResult& result) {
    json report{{"action", "finish"}, {"job_id", job_id}};
    if (result.ok()) {
        const auto& out = *result;
        report["ok"] = out.ok;
        report["summary"] = out.message;
        report["result"] = out.data;
        report["log"] = out.details;
        if (out.screenshot) report["screenshot_b64"] = base64_encode(*out.screenshot);
    } else {
        report["ok"] = false;
        report["summary"] = result.error();
        report["result"] = json::object();
    }
    return report;
}

// The steps a person asked to be shown, kept with the activity entry of a "show" job.
std::optional<std::string> shown_steps(const SignedJob& job) {
    auto how_to = string_member(job, "how_to");
    if (string_member(job, "mode").value_or("") != "show" || !how_to) return std::nullopt;
    return utf8_prefix(*how_to, kHowToMax);
}

}  // namespace

void run_job(Helper& h, const platform::Services& app, const SignedJob& job, const DeviceCredentials& creds) {
    const std::string what = utf8_prefix(string_member(job, "what").value_or("A task"), kActivityWhatMax);
    const std::string action = string_member(job, "action").value_or("");
    const std::uint64_t job_id = report_id(job);

    auto folders = accept_job(h, app, job, creds, job_id, what);
    if (!folders) {
        report_refusal(h, app, job_id, what, folders.error(), creds);
        emit_helper_state(h, app);
        return;
    }
    {
        WorkInProgress work(h);
        save_helper_state(h);
        emit_helper_state(h, app);
        if (job_announced(action)) notify(app, kWorkingTitle, what);

        const ActionResult result = run_job_blocking(app, action, job_arguments(job), *folders);
        const std::string& note = result.ok() ? result->message : result.error();
        record_activity(h, app, what, result.ok() ? "done" : "failed", note, shown_steps(job));
        send_finish(h, app, finish_report(job_id, result), creds.token);
    }
    emit_helper_state(h, app);
}

}  // namespace kf::helper
