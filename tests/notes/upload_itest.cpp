/*
 * Drives post_capture against a local service with scripted replies and a virtual clock that
 * records waits instead of sleeping. The table test maps each sequence of reply statuses to an
 * outcome, a request count and the waits between tries. The other tests check the headers and JSON
 * body sent, and that a dropped connection or an unreachable host ends as NotDelivered after the
 * same series of waits.
 */
#include <gtest/gtest.h>

#include "common/version.h"
#include "fake_service/fake_service.h"
#include "notes/notes_state.h"
#include "notes/upload.h"

namespace kf::notes {
namespace {

using kf::testing::FakeService;
using kf::testing::ScriptedReply;

const std::string kToken = "mtk_live_abcdefghijklmnopqrstuvwxyz0123";

// Shared fixture: notes points at svc with a trailing slash, and body is the minimal segments
// payload the tests reuse.
struct UploadTest : ::testing::Test {
    FakeService svc;
    VirtualClock clock;
    Notes notes{HttpClient(HttpClient::Options{kNotesUserAgent, std::chrono::seconds(5)}), svc.base_url() + "/",
                std::nullopt};
    json body = json{{"action", "segments"}, {"segments", json::array()}};
};

// 2xx is accepted, 401 stops at once as StoppedBySite, and 403 and 404 fail at once. 429, 5xx and
// 302 are retried, with waits growing by 1500 ms each time. A lasting 500 makes 4 requests and
// records the waits 1500, 3000, 4500 and 6000.
TEST_F(UploadTest, StatusDecidesTheOutcomeAndTheRetries) {
    struct Case {
        std::vector<int> replies;
        UploadOutcome outcome;
        size_t requests;
        std::vector<Millis> waits;
    } cases[] = {
        {{200}, UploadOutcome::Accepted, 1, {}},
        {{204}, UploadOutcome::Accepted, 1, {}},
        {{401}, UploadOutcome::StoppedBySite, 1, {}},
        {{403}, UploadOutcome::NotDelivered, 1, {}},
        {{404}, UploadOutcome::NotDelivered, 1, {}},
        {{503, 200}, UploadOutcome::Accepted, 2, {Millis(1500)}},
        {{429, 429, 401}, UploadOutcome::StoppedBySite, 3, {Millis(1500), Millis(3000)}},
        {{500}, UploadOutcome::NotDelivered, 4, {Millis(1500), Millis(3000), Millis(4500), Millis(6000)}},
        {{302}, UploadOutcome::NotDelivered, 4, {Millis(1500), Millis(3000), Millis(4500), Millis(6000)}},
    };
    for (const auto& c : cases) {
        svc.clear_requests();
        // Each case gets its own service and clock, so its request log and its recorded waits
        // start empty.
        VirtualClock vc;
        FakeService one;
        for (int s : c.replies) {
            ScriptedReply r;
            r.status = s;
            // The redirect points at a path on the same service, so the check below would see it
            // if it were followed.
            if (s == 302) r.headers["location"] = one.base_url() + "/elsewhere";
            one.reply("POST", "/api/meetings/capture", r);
        }
        Notes n(HttpClient(HttpClient::Options{kNotesUserAgent, std::chrono::seconds(5)}), one.base_url(),
                std::nullopt);
        EXPECT_EQ(post_capture(n, vc, kToken, body), c.outcome) << c.replies.front();
        EXPECT_EQ(one.requests_to("/api/meetings/capture").size(), c.requests) << c.replies.front();
        EXPECT_TRUE(one.requests_to("/elsewhere").empty());  // a redirect is never followed
        EXPECT_EQ(vc.waits(), c.waits) << c.replies.front();
    }
}

TEST_F(UploadTest, SendsTheTokenAsBearerAndTheBodyAsJson) {
    svc.reply_json("POST", "/api/meetings/capture", 200, "{}");
    const json b =
        json{{"action", "finish"},
             {"segments",
              json::array({json{{"seq", 1}, {"speaker", "me"}, {"start_ms", 0}, {"end_ms", 10}, {"text", "hi"}}})}};
    ASSERT_EQ(post_capture(notes, clock, kToken, b), UploadOutcome::Accepted);
    const auto reqs = svc.requests_to("/api/meetings/capture");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer " + kToken);
    EXPECT_EQ(reqs[0].headers.at("user-agent"), "Kelpford-Notes/" + std::string(kAppVersion));
    EXPECT_NE(reqs[0].headers.at("content-type").find("application/json"), std::string::npos);
    EXPECT_EQ(json::parse(reqs[0].body), b);
}

TEST_F(UploadTest, NoReplyIsRetriedOnVirtualTime) {
    ScriptedReply drop;
    drop.drop_connection = true;
    svc.reply("POST", "/api/meetings/capture", drop);
    EXPECT_EQ(post_capture(notes, clock, kToken, body), UploadOutcome::NotDelivered);
    EXPECT_EQ(svc.requests_to("/api/meetings/capture").size(), 4u);
    EXPECT_EQ(clock.waits(), (std::vector<Millis>{Millis(1500), Millis(3000), Millis(4500), Millis(6000)}));
}

// Port 1 on loopback is expected to refuse the connection, which gives the same outcome and four
// waits as a dropped reply.
TEST_F(UploadTest, UnreachableServiceIsNotDelivered) {
    Notes nowhere(HttpClient(HttpClient::Options{kNotesUserAgent, std::chrono::seconds(2)}), "http://127.0.0.1:1",
                  std::nullopt);
    EXPECT_EQ(post_capture(nowhere, clock, kToken, body), UploadOutcome::NotDelivered);
    EXPECT_EQ(clock.waits().size(), 4u);
}

}  // namespace
}  // namespace kf::notes
