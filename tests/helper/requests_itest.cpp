// helper_post against the fake service on loopback.
#include <gtest/gtest.h>

#include "fake_service/fake_service.h"
#include "helper/requests.h"
#include "support/loopback.h"

namespace kf::helper {
namespace {

using kf::testing::FakeService;
using kf::testing::free_loopback_port;
using kf::testing::ScriptedReply;

HttpClient client() { return HttpClient({"Kelpford-Helper/test", std::chrono::seconds(5)}); }

// Checks both sides of one call: the parsed reply, and the single request the fake service
// recorded, with its method, a bearer header built from the token, a JSON content type and the
// compact form of pause_body(true). Header names are looked up in lower case.
TEST(HelperPost, SendsJsonWithBearerAndReadsTheReply) {
    FakeService svc;
    svc.reply_json("POST", kDevicePath, 200, R"({"poll_seconds":30,"message":"hi"})");
    Helper h(client(), svc.base_url(), std::nullopt);
    auto r = helper_post(h, kDevicePath, pause_body(true), std::string("tok-123"));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->accepted());
    // reply holds the parsed JSON body, so the number in the scripted text compares equal to the
    // integer 30.
    EXPECT_EQ(r->reply["poll_seconds"], 30);
    auto got = svc.requests_to(kDevicePath);
    // Exactly one request reached the path; a second send of the same post would make this 2.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].headers["authorization"], "Bearer tok-123");
    EXPECT_EQ(got[0].headers["content-type"], "application/json");
    EXPECT_EQ(got[0].body, R"({"action":"pause","paused":true})");
}

// With std::nullopt as the token, the request carries no authorization header at all rather than
// an empty one, so the count of that name is 0.
TEST(HelperPost, NoTokenNoAuthorization) {
    FakeService svc;
    svc.reply_json("POST", kPreviewPath, 200, R"({"workspace":"Harbour"})");
    Helper h(client(), svc.base_url(), std::nullopt);
    auto r = helper_post(h, kPreviewPath, preview_body("KP-1"), std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->accepted());
    auto got = svc.requests_to(kPreviewPath);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headers.count("authorization"), 0u);
}

TEST(HelperPost, StatusesAndBodies) {
    // Each case scripts one raw reply, then states the status and parsed reply the caller should
    // see and the sentence failure_sentence picks with kCouldNotSaveFolders as fallback. Bodies
    // that are not a single JSON value, including JSON followed by trailing text, parse to null. A
    // 200 gives an empty sentence whatever the body. Any other status, 201 included, gives the
    // message string when there is one, even an empty one, and otherwise the fallback.
    struct Case {
        ScriptedReply reply;
        std::uint16_t status;
        json reply_json;
        std::string sentence;  // for the folders operation
    };
    const std::vector<Case> cases = {
        {{500, R"({"message":"Disk full."})"}, 500, json{{"message", "Disk full."}}, "Disk full."},
        {{500, "<html>oops</html>", "text/html"}, 500, nullptr, kCouldNotSaveFolders},
        {{404, ""}, 404, nullptr, kCouldNotSaveFolders},
        {{200, "not json"}, 200, nullptr, ""},
        {{200, "{\"a\":1} trailing"}, 200, nullptr, ""},
        {{403, R"({"message":""})"}, 403, json{{"message", ""}}, ""},
        {{201, "{}"}, 201, json::object(), kCouldNotSaveFolders},
    };
    // A fresh service for each case, so requests_to and the scripted reply never carry over from
    // the previous case.
    for (const auto& c : cases) {
        FakeService svc;
        svc.reply("POST", kDevicePath, c.reply);
        Helper h(client(), svc.base_url(), std::nullopt);
        auto r = helper_post(h, kDevicePath, folders_body({}), std::string("t"));
        // ok() means a response arrived at all: 500 and 404 still come back ok, with the code in
        // status. The body is streamed so a failure names its case.
        ASSERT_TRUE(r.ok()) << c.reply.body;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->reply, c.reply_json) << c.reply.body;
        EXPECT_EQ(failure_sentence(r, kCouldNotSaveFolders), c.sentence) << c.reply.body;
    }
}

// The 302 points at a path the same service would answer with 200. Status 302 reaching the caller,
// and no request at all at /elsewhere, show the redirect is not followed, so the token never goes
// on to the Location.
TEST(HelperPost, RedirectIsNotFollowed) {
    FakeService svc;
    ScriptedReply moved{302, "", "text/plain"};
    moved.headers["Location"] = svc.base_url() + "/elsewhere";
    svc.reply("POST", kDevicePath, moved);
    svc.reply_json("POST", "/elsewhere", 200, "{}");
    Helper h(client(), svc.base_url(), std::nullopt);
    auto r = helper_post(h, kDevicePath, poll_body(), std::string("secret-token"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 302);
    EXPECT_FALSE(r->accepted());
    EXPECT_TRUE(svc.requests_to("/elsewhere").empty());
}

TEST(HelperPost, NoResponseGivesTheCannotReachSentence) {
    // Nothing is started on the port from free_loopback_port, so the connection fails and r is not
    // ok. For a failed result, failure_sentence gives the cannot-reach text, not the
    // kCouldNotCheckIn fallback.
    Helper closed(client(), "http://127.0.0.1:" + std::to_string(free_loopback_port()), std::nullopt);
    auto r = helper_post(closed, kDevicePath, poll_body(), std::string("t"));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(failure_sentence(r, kCouldNotCheckIn), "Can't reach Kelpford. Check the internet connection.");
}

// A status line followed by a dropped connection still counts as a response: r is ok with status
// 200, and the unfinished body gives a null reply rather than an error.
TEST(HelperPost, BodyCutOffAfterTheStatusGivesNoReply) {
    FakeService svc;
    ScriptedReply drop;
    drop.drop_connection = true;  // status line sent, then the connection closes mid-body
    svc.reply("POST", kDevicePath, drop);
    Helper dropped(client(), svc.base_url(), std::nullopt);
    auto r = helper_post(dropped, kDevicePath, poll_body(), std::string("t"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->reply.is_null());
}

TEST(HelperPost, TimeOutGivesTheCannotReachSentence) {
    FakeService svc;
    ScriptedReply slow;
    slow.delay = std::chrono::milliseconds(1500);
    svc.reply("POST", kDevicePath, slow);
    // The 300 ms client timeout is shorter than the 1500 ms scripted delay, so the call ends with
    // no response and r is not ok, the same outcome as an unreachable service.
    Helper h(HttpClient({"ua", std::chrono::milliseconds(300)}), svc.base_url(), std::nullopt);
    auto r = helper_post(h, kDevicePath, poll_body(), std::string("t"));
    EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace kf::helper
