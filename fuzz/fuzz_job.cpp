// A job arrives in a check-in reply: any JSON the network gives. Every check that runs
// before the action is exercised here: the signed text, the signature, the expiry and the
// other gates, against a fixed record and secret. Each job is tried as received and again
// re-signed with the right secret, so the gates behind the signature are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/jobs.h"
#include "helper/requests.h"

namespace {

using namespace kf::helper;
using kf::json;

constexpr std::string_view kSecret = "fuzz-signing-secret";
constexpr std::int64_t kNow = 1893456000;  // 2030-01-01 00:00:00 UTC

[[noreturn]] void fail(const char* what, const json& job) {
    std::fprintf(stderr, "%s\njob: %s\n", what, job.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::abort();
}

const Saved& record() {
    static const Saved r = [] {
        Saved s;
        s.device_id = 42;
        s.name = "Front desk";
        s.workspace = "Acme";
        s.consents.fix = true;
        s.consents.tasks = true;
        s.executed = {7, 17};
        return s;
    }();
    return r;
}

void check(const json& job) {
    const std::string text = job_signed_text(job);
    if (text.rfind(job_signature_tag, 0) != 0) fail("signed text without its tag", job);

    const bool matches = job_signature_matches(job, kSecret);
    const std::string want = job_signature(job, kSecret);
    if (want.size() != 64) fail("signature is not 64 hex digits", job);
    const bool sig_is_want = job.is_object() && job.contains("sig") && job["sig"].is_string() &&
                             job["sig"].get<std::string>() == want;
    if (matches != sig_is_want) fail("signature check disagrees with the signature", job);

    const std::optional<Saved> rec = record();
    for (std::int64_t now : {kNow, INT64_MIN, INT64_MAX}) {
        for (bool paused : {false, true}) {
            auto refusal = job_refusal(job, rec, kSecret, paused, now);
            // A badly signed job is refused for its signature, or earlier for an id no
            // device could have been sent (a number past 64 bits).
            if (!matches && refusal.error() != kRefusedSignature && refusal.error() != kRefusedNoId)
                fail("badly signed job let through", job);
            if (matches && refusal.error() == kRefusedSignature) fail("well signed job refused as unsigned", job);
            if (refusal.ok() && paused) fail("job accepted while paused", job);
            if (refusal.ok() && !job_not_expired(job["expires_at"], now)) fail("expired job accepted", job);
            if (job_refusal(job, std::nullopt, kSecret, paused, now).ok()) fail("job accepted without a record", job);
        }
    }

    if (job.is_object() && job.contains("expires_at")) {
        const json& e = job["expires_at"];
        auto secs = job_expiry_secs(e);
        if (secs) {
            // Runs while now - 60 < expiry, with no overflow at either end.
            for (std::int64_t now : {kNow, INT64_MIN, INT64_MAX, *secs}) {
                const bool want = static_cast<__int128>(now) - 60 < static_cast<__int128>(*secs);
                if (job_not_expired(e, now) != want) fail("expiry rule inconsistent", job);
            }
        } else if (job_not_expired(e, INT64_MIN)) {
            fail("unreadable expiry accepted", job);
        }
    }
    job_uint(job, "job_id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Read the way a check-in reply is read.
    auto reply = parse_reply(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reply) return 0;
    json job = reply->is_object() && reply->contains("job") ? (*reply)["job"] : *reply;
    check(job);
    // The arguments are read the same way when the job runs.
    if (job.is_object() && job.contains("args_json") && job["args_json"].is_string()) {
        if (auto args = parse_reply(job["args_json"].get_ref<const std::string&>())) json copy = *args;
    }
    if (job.is_object()) {
        job["sig"] = job_signature(job, kSecret);
        check(job);
    }
    return 0;
}
