// Signed jobs: the signed text and its signature, the expiry rule and the gates.
#include <gtest/gtest.h>

#include "helper/jobs.h"

namespace kf::helper {
namespace {

// Serves as "now" in every expiry and gate case. Because of that, a job whose expiry is exactly
// this second still runs.
constexpr std::int64_t k2030 = 1893456000;  // 2030-01-01 00:00:00 UTC

// This job sets every field the signed text reads. The golden text below shows their order after
// the KFJOB/v1 line: job_id, device_id, client_id, action, args_json, nonce, expires_at.
json golden_job() {
    return json{{"job_id", 17},
                {"device_id", 42},
                {"client_id", "c-9"},
                {"action", "system.info"},
                {"args_json", "{}"},
                {"nonce", "n-1"},
                {"expires_at", "2030-01-01 00:00:00"}};
}

// The expected text pins the header, the newline separators and the lack of a trailing newline.
// The expected signature is 64 lower-case hex characters.
TEST(JobSignature, GoldenVector) {
    // Computed independently: printf '<text>' | openssl dgst -sha256 -hmac test-signing-secret
    EXPECT_EQ(job_signed_text(golden_job()), "KFJOB/v1\n17\n42\nc-9\nsystem.info\n{}\nn-1\n2030-01-01 00:00:00");
    // The secret goes only into the HMAC. The signed text itself is built from the job alone.
    EXPECT_EQ(job_signature(golden_job(), "test-signing-secret"),
              "76a104c3e1314bb903d1db169e09469489227ae01dc47fccc2fc4fdaeeec164d");
}

TEST(JobSignature, SignedTextPieces) {
    // Each field carries an awkward type, to show how a piece is rendered. The string "17" and the
    // numbers -3 and 1.5 are printed as they are. The boolean client_id, the object args_json, the
    // null expires_at and the missing action each become an empty line.
    json job{{"job_id", "17"}, {"device_id", -3},      {"client_id", true}, {"args_json", json::object()},
             {"nonce", 1.5},   {"expires_at", nullptr}};
    EXPECT_EQ(job_signed_text(job), "KFJOB/v1\n17\n-3\n\n\n\n1.5\n");
    // A value that is not an object still yields the header and seven empty pieces, which is seven
    // newlines in all.
    EXPECT_EQ(job_signed_text(json::array()), "KFJOB/v1\n\n\n\n\n\n\n");
}

// A signature matches only when it is byte-for-byte equal to the one computed with the same
// secret. Case, length and presence all count.
TEST(JobSignature, MatchRules) {
    json job = golden_job();
    std::string sig = job_signature(job, "s");
    job["sig"] = sig;
    EXPECT_TRUE(job_signature_matches(job, "s"));
    EXPECT_FALSE(job_signature_matches(job, "t"));
    std::string upper = sig;
    // Upper-casing the hex letters keeps the value meaning the same number. The assertion after it
    // makes sure at least one letter changed, so the check that follows is not vacuous.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, sig);
    job["sig"] = upper;
    EXPECT_FALSE(job_signature_matches(job, "s"));
    job["sig"] = sig + "0";
    EXPECT_FALSE(job_signature_matches(job, "s"));
    // A signature one character short must fail just as one character long does.
    job["sig"] = sig.substr(0, 63);
    EXPECT_FALSE(job_signature_matches(job, "s"));
    job.erase("sig");
    EXPECT_FALSE(job_signature_matches(job, "s"));
}

TEST(JobExpiry, Table) {
    struct Case {
        json expires_at;
        bool runs;
    };
    // With now at k2030, a job runs while now is less than its expiry plus 60 s. The form must be
    // a date and a time split by one space, with dash and colon pieces, and only surrounding white
    // space is trimmed. Out-of-range and negative pieces are carried arithmetically. For example,
    // 00:00:-59 gives k2030-59 and runs, while 00:-1:00 gives k2030-60 and does not. Numbers, null
    // and overflowing values count as expired.
    const std::vector<Case> cases = {
        {"2030-01-01 00:00:00", true},
        {"2029-12-31 23:59:01", true},   // 59 s past
        {"2029-12-31 23:59:00", false},  // 60 s past
        {"2030-01-01T00:00:00", false},
        {"2030-01-01 00:00:00Z", false},
        {"2029-12-31 23:59:30:99", true},  // a fourth time piece is ignored
        {"2029-12-31-7 23:59:30", true},   // and a fourth date piece
        {"  2030-01-01 00:00:00 \t", true},
        {"2029-13-01 00:00:00", true},  // month 13: January of the next year
        {"2030-01-00 24:00:00", true},  // day 0 and hour 24 carry over
        {"+2030-+01-+01 +00:+00:+00", true},
        {"2030-01-01 00:-1:00", false},
        {"2030-01-01 00:00:-59", true},
        {"2030-01 00:00:00", false},
        {"2030-01-01 00:00", false},
        {"2030-01-01", false},
        {"2030-01-01  00:00:00", false},  // the time part starts with a space
        {"2030-1a-01 00:00:00", false},
        {"2030--01 00:00:00", false},
        {"99999999999999999999-01-01 00:00:00", false},  // not a 64-bit number
        {"9223372036854775807-01-01 00:00:00", false},   // overflows the seconds: expired
        {"2030-01-01 9223372036854775807:00:00", false},
        {"-2030-01-01 00:00:00", false},
        {static_cast<std::int64_t>(k2030 + 1000), false},
        {nullptr, false},
    };
    // The dump of the input names the failing case, because a case carries no label of its own.
    for (const auto& c : cases) EXPECT_EQ(job_not_expired(c.expires_at, k2030), c.runs) << c.expires_at.dump();
}

TEST(JobExpiry, KnownDates) {
    // Expiry is counted in UTC seconds from the Unix epoch. Times before 1970 come out negative,
    // as the 1969 case gives -1.
    EXPECT_EQ(job_expiry_secs("1970-01-01 00:00:00"), 0);
    // Worked check: 10957 days to 2000, plus 31 for January and 29 for February of that leap year,
    // is 11017 days. At 86400 seconds a day that is 951868800.
    EXPECT_EQ(job_expiry_secs("2000-03-01 00:00:00"), 951868800);
    EXPECT_EQ(job_expiry_secs("1969-12-31 23:59:59"), -1);
    EXPECT_EQ(job_expiry_secs("2030-01-01 00:00:00"), k2030);
    EXPECT_EQ(job_expiry_secs("2024-02-29 12:30:15"), 1709209815);
}

// change edits the job, the saved record and the paused flag. Resetting the record means the
// device has no record. resign re-signs after the change, so only the gate under test fails. A
// refusal of nullopt means every gate passed.
struct GateCase {
    const char* name;
    std::function<void(json&, std::optional<Saved>&, bool&)> change;
    bool resign;
    std::optional<std::string> refusal;
};

TEST(JobGates, Table) {
    const std::string secret = "job-secret";
    Saved base;
    base.device_id = 42;
    // Job id 5 is already in executed, so a job carrying it counts as a replay.
    base.executed = {5};
    // fix alone is the consent that lets system.info run, as the "fix not allowed" case shows.
    base.consents.fix = true;
    // The ids are unsigned. The text "17" and -17 are refused as invalid ids, even though the
    // signed text would render "17". An expiry one hour past k2030 is well inside the window.
    json base_job{{"job_id", 17u},     {"device_id", 42u}, {"action", "system.info"},
                  {"args_json", "{}"}, {"nonce", "n"},     {"expires_at", "2030-01-01 01:00:00"},
                  {"what", "Look"}};
    const std::vector<GateCase> cases = {
        {"all pass", [](json&, std::optional<Saved>&, bool&) {}, true, std::nullopt},
        {"upper-case signature",
         [&](json& j, std::optional<Saved>&, bool&) {
             // This is signed with the right secret, but the comparison is case-sensitive.
             std::string s = job_signature(j, secret);
             for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             j["sig"] = s;
         },
         false, kRefusedSignature},
        {"signed with another secret",
         [](json& j, std::optional<Saved>&, bool&) { j["sig"] = job_signature(j, "other"); }, false, kRefusedSignature},
        {"changed after signing", [](json& j, std::optional<Saved>&, bool&) { j["args_json"] = "{\"x\":1}"; }, false,
         kRefusedSignature},
        {"no signature", [](json& j, std::optional<Saved>&, bool&) { j.erase("sig"); }, false, kRefusedSignature},
        {"other device", [](json& j, std::optional<Saved>&, bool&) { j["device_id"] = 43u; }, true, kRefusedDevice},
        {"device id as text", [](json& j, std::optional<Saved>&, bool&) { j["device_id"] = "42"; }, true,
         kRefusedDevice},
        {"no device id", [](json& j, std::optional<Saved>&, bool&) { j.erase("device_id"); }, true, kRefusedDevice},
        {"computer removed", [](json&, std::optional<Saved>& r, bool&) { r.reset(); }, true, kRefusedDevice},
        {"expired", [](json& j, std::optional<Saved>&, bool&) { j["expires_at"] = "2029-12-31 23:59:00"; }, true,
         kRefusedExpired},
        {"no expiry", [](json& j, std::optional<Saved>&, bool&) { j.erase("expires_at"); }, true, kRefusedExpired},
        {"replayed", [](json& j, std::optional<Saved>&, bool&) { j["job_id"] = 5u; }, true, kRefusedReplay},
        {"job id as text", [](json& j, std::optional<Saved>&, bool&) { j["job_id"] = "17"; }, true,
         "The job had no valid id."},
        {"negative job id", [](json& j, std::optional<Saved>&, bool&) { j["job_id"] = -17; }, true,
         "The job had no valid id."},
        {"paused", [](json&, std::optional<Saved>&, bool& p) { p = true; }, true, kRefusedPaused},
        {"unknown action", [](json& j, std::optional<Saved>&, bool&) { j["action"] = "System.info"; }, true,
         "'System.info' is not something this computer does."},
        {"no action", [](json& j, std::optional<Saved>&, bool&) { j.erase("action"); }, true,
         "'' is not something this computer does."},
        {"tasks not allowed", [](json& j, std::optional<Saved>&, bool&) { j["action"] = "files.list"; }, true,
         kRefusedConsent},
        {"screen not allowed", [](json& j, std::optional<Saved>&, bool&) { j["action"] = "screen.screenshot"; }, true,
         kRefusedConsent},
        {"screen allowed",
         [](json& j, std::optional<Saved>& r, bool&) {
             j["action"] = "screen.screenshot";
             r->consents.screen = true;
         },
         true, std::nullopt},
        {"fix not allowed", [](json&, std::optional<Saved>& r, bool&) { r->consents.fix = false; }, true,
         kRefusedConsent},
        {"auto does not allow anything",
         [](json&, std::optional<Saved>& r, bool&) {
             // The consent order is fix, tasks, screen, auto, owner_approvals. Turning on only the
             // last two leaves system.info without its fix consent.
             r->consents = Consents{false, false, false, true, true};
         },
         true, kRefusedConsent},
        // The first failing gate decides.
        {"expired, replayed and paused",
         [](json& j, std::optional<Saved>&, bool& p) {
             // Expiry is checked before replay and pause, so it decides this refusal.
             j["expires_at"] = "2000-01-01 00:00:00";
             j["job_id"] = 5u;
             p = true;
         },
         true, kRefusedExpired},
        {"paused before unknown action",
         [](json& j, std::optional<Saved>&, bool& p) {
             // Pause is checked before the action is looked up.
             j["action"] = "nope";
             p = true;
         },
         true, kRefusedPaused},
    };
    // Each case starts from fresh copies, so no change leaks into the next case.
    for (const auto& c : cases) {
        json job = base_job;
        std::optional<Saved> record = base;
        bool paused = false;
        // The job is signed before the change, so changes that touch sig, or fields after signing,
        // are seen by the signature gate.
        job["sig"] = job_signature(job, secret);
        c.change(job, record, paused);
        if (c.resign) job["sig"] = job_signature(job, secret);
        auto gates = job_refusal(job, record, secret, paused, k2030);
        // A passing run maps to nullopt, so it compares directly with the case's refusal.
        EXPECT_EQ(gates.ok() ? std::nullopt : std::optional<std::string>(gates.error()), c.refusal) << c.name;
    }
}

TEST(JobGates, AnnouncementFollowsTheCatalogueRisk) {
    // In this catalogue, reading information and listing files are not announced. Opening a URL,
    // recycling files and installing apps are.
    EXPECT_FALSE(job_announced("system.info"));
    EXPECT_FALSE(job_announced("files.list"));
    EXPECT_TRUE(job_announced("browser.open_url"));
    EXPECT_TRUE(job_announced("files.recycle"));
    EXPECT_TRUE(job_announced("apps.install"));
}

}  // namespace
}  // namespace kf::helper
