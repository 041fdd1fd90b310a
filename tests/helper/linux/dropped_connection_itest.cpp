// Every request the Remote Helper sends, against a service that reads a request on a kept
// connection and closes it without answering: the request reaches the service once per try,
// and the person is told the service could not be reached, never that it worked.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "../record_fakes.h"
#include "helper/checkin.h"
#include "helper/commands.h"
#include "helper/enrolment.h"
#include "helper/jobs.h"
#include "helper/record.h"
#include "helper/requests.h"
#include "support/raw_service.h"

namespace kf::helper {
namespace {

using namespace std::chrono_literals;
using kf::testing::RawReply;
using kf::testing::RawRequest;
using kf::testing::RawService;

constexpr const char* kToken = "device-token-1";
constexpr const char* kSecret = "signing-secret-1";
constexpr std::uint64_t kDevice = 42;

class FakeOpener : public platform::Opener {
public:
    bool open_url(const std::string&) override { return true; }
};

std::string action_of(const RawRequest& r) {
    auto body = parse_json(r.body);
    return body && body->is_object() ? body->value("action", "") : "";
}

// Member order: the fakes (and their runtime) end before the Helper they use.
struct DropRig {
    RawService svc;  // answers a connection's first request with {}, drops any later one
    coretest::TempDir dir;
    Helper h;
    coretest::Fakes f;

    DropRig() : h(HttpClient({"Kelpford-Helper/test", 10s}), svc.base_url(), dir.path / "cfg") {
        f.app.opener = std::make_shared<FakeOpener>();
    }

    void connect() {
        Saved s;
        s.device_id = kDevice;
        s.name = "Front desk";
        s.workspace = "Harbour Bakery";
        s.token = *protect_secret(f.app, kToken);
        s.secret = *protect_secret(f.app, kSecret);
        s.consents = Consents{true, true, true, false, false};
        {
            std::lock_guard lk(h.mu);
            h.device = s;
        }
        save_helper_state(h);
    }

    // One answered check-in leaves the client a kept connection; the requests it saw are forgotten.
    void keep_a_connection() {
        auto r = helper_post(h, kDevicePath, poll_body(), std::string(kToken));
        ASSERT_TRUE(r.ok() && r->accepted()) << (r.ok() ? std::to_string(r->status) : r.error());
        svc.clear();
    }

    std::optional<std::string> error() {
        std::lock_guard lk(h.mu);
        return h.error;
    }
};

TEST(DroppedConnection, EveryRequestKindIsSentOnceAndReportsNoAnswer) {
    struct Case {
        const char* name;
        bool connected = true;
        const char* path = kDevicePath;
        const char* action = "";  // the body's `action` on the device path
        bool tells = true;        // the operation shows the person a sentence about its request
        // Runs the real operation; the sentence it shows, when it shows one.
        std::function<std::optional<std::string>(DropRig&)> run;
    };
    auto error_of = [](const Result<json>& r) -> std::optional<std::string> {
        if (r.ok()) return "answered success";
        return r.error();
    };
    const Case cases[] = {
        {.name = "enrol preview",
         .connected = false,
         .path = kPreviewPath,
         .run = [&](DropRig& r) { return error_of(helper_preview(r.h, r.f.app, "KP-ABCDE-FGHJK")); }},
        {.name = "enrol",
         .connected = false,
         .path = kEnrollPath,
         .run =
             [&](DropRig& r) {
                 return error_of(helper_enroll(r.h, r.f.app, "KP-ABCDE-FGHJK", "Front desk", "Harbour Bakery", false));
             }},
        {.name = "check-in",
         .action = "poll",
         .run =
             [](DropRig& r) {
                 check_in_once(r.h, r.f.app);
                 return r.error();
             }},
        {.name = "folders",
         .action = "folders",
         .run = [](DropRig& r) -> std::optional<std::string> {
             auto p = helper_post(r.h, kDevicePath, folders_body({{"k1", "/home/p/Shared", "Shared"}}),
                                  std::string(kToken));
             return failure_sentence(p, kCouldNotSaveFolders);
         }},
        {.name = "pause",
         .action = "pause",
         .run = [&](DropRig& r) { return error_of(helper_pause(r.h, r.f.app, true)); }},
        {.name = "revoke",
         .action = "revoke",
         .tells = false,
         .run = [](DropRig& r) -> std::optional<std::string> {
             (void)helper_revoke(r.h, r.f.app);  // forgets the record whatever the service says
             return std::nullopt;
         }},
        {.name = "activity",
         .action = "activity",
         .run = [&](DropRig& r) { return error_of(helper_activity(r.h, r.f.app)); }},
        {.name = "decide",
         .action = "decide",
         .run =
             [&](DropRig& r) {
                 return error_of(helper_decide(r.h, r.f.app, 7, std::nullopt, "approve", std::nullopt));
             }},
        {.name = "consent",
         .action = "consent",
         .run =
             [&](DropRig& r) { return error_of(helper_set_consents(r.h, r.f.app, true, false, false, false, false)); }},
        {.name = "refusal of a job (one finish, never retried)",
         .action = "finish",
         .tells = false,
         .run = [](DropRig& r) -> std::optional<std::string> {
             json job{{"job_id", 9u}, {"device_id", kDevice}, {"action", "system.info"}, {"sig", "forged"}};
             run_job(r.h, r.f.app, job, *device_credentials(r.h, r.f.app));
             return std::nullopt;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DropRig rig;
        if (c.connected) rig.connect();
        rig.keep_a_connection();

        const auto shown = c.run(rig);

        const auto seen = rig.svc.requests();
        EXPECT_EQ(seen.size(), 1u) << "the request reached the service " << seen.size() << " times";
        if (seen.empty()) continue;
        EXPECT_EQ(seen[0].path, c.path);
        EXPECT_TRUE(seen[0].reused());
        if (*c.action) {
            EXPECT_EQ(action_of(seen[0]), c.action);
        }
        if (c.tells) {
            EXPECT_EQ(shown, std::optional<std::string>(kCannotReach));
        }
        if (!c.connected) {
            std::lock_guard lk(rig.h.mu);
            EXPECT_FALSE(rig.h.device) << "connected without an answer";
        }
    }
}

TEST(DroppedConnection, AFinishReachesTheServiceAtMostThreeTimes) {
    DropRig rig;
    rig.connect();
    rig.keep_a_connection();
    // Every report is read and dropped, whatever connection it comes on.
    rig.svc.set_handler([](const RawRequest& r) -> std::optional<RawReply> {
        if (action_of(r) == "finish") return std::nullopt;
        return RawReply{};
    });
    auto job = json{{"job_id", 7u},
                    {"device_id", kDevice},
                    {"client_id", 3u},
                    {"action", "browser.open_url"},
                    {"args_json", R"({"url":"https://example.com/help"})"},
                    {"nonce", "n-7"},
                    {"expires_at", "2030-01-01 00:00:00"},
                    {"what", "Job 7"}};
    job["sig"] = job_signature(job, kSecret);
    run_job(rig.h, rig.f.app, job, *device_credentials(rig.h, rig.f.app));

    const auto seen = rig.svc.requests();
    ASSERT_EQ(seen.size(), 3u) << "three tries, each sent once";
    for (const auto& r : seen) EXPECT_EQ(action_of(r), "finish");
    EXPECT_EQ(rig.f.clock->waits(), (std::vector<Millis>{5s, 5s, 5s}));
}

}  // namespace
}  // namespace kf::helper
