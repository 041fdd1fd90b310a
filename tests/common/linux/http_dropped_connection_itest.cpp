// A service that reads a request on a kept connection and closes it without answering may
// have acted on it: the client reports no answer and never sends that request a second time,
// while answered requests keep sharing one connection.
#include <gtest/gtest.h>

#include <string>

#include "common/http.h"
#include "support/raw_service.h"

namespace kf {
namespace {

using namespace std::chrono_literals;
using testing::RawReply;
using testing::RawRequest;
using testing::RawService;

HttpClient make_client() { return HttpClient({"Kelpford-Helper/1.2.0", 20s}); }

TEST(HttpDroppedConnection, ARequestReadAndNotAnsweredIsNeverSentAgain) {
    struct Case {
        const char* name;
        std::string method = "POST";
        std::string body = R"({"action":"poll"})";
        bool bearer = true;
    };
    const Case cases[] = {
        {.name = "a JSON POST with a token"},
        {.name = "a POST without a token", .bearer = false},
        {.name = "a POST of 300 kB (a screenshot report)", .body = std::string(300'000, 'x')},
        {.name = "a PUT with a body", .method = "PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawService svc;
        const HttpClient client = make_client();
        HttpRequest req;
        req.method = c.method;
        req.url = svc.base_url() + "/api/remote/device";
        req.body = c.body;
        if (c.bearer) req.bearer = "tok123";

        // The first request opens the connection and is answered on it.
        auto first = client.send(req);
        ASSERT_TRUE(first.transport_ok()) << first.error_text;
        ASSERT_EQ(first.status, 200);

        // The next one the service reads in full, then closes the connection.
        auto dropped = client.send(req);
        EXPECT_FALSE(dropped.transport_ok());
        EXPECT_EQ(dropped.status, 0);
        const auto seen = svc.requests();
        ASSERT_EQ(seen.size(), 2u) << "the dropped request was sent again";
        EXPECT_EQ(seen[1].body, c.body);
        EXPECT_EQ(seen[1].method, c.method);

        // The client carries on with a new connection.
        auto after = client.send(req);
        EXPECT_TRUE(after.transport_ok()) << after.error_text;
        EXPECT_EQ(after.status, 200);
        EXPECT_EQ(svc.requests().size(), 3u);
    }
}

TEST(HttpDroppedConnection, APostWithoutABodyNeverGoesOnAKeptConnection) {
    // Nothing of such a request would be left to send after its headers, so a kept
    // connection that closes on it could not be told apart from one that never carried it.
    RawService svc;
    const HttpClient client = make_client();
    HttpRequest req;
    req.method = "POST";
    req.url = svc.base_url() + "/api/remote/device";
    for (int i = 0; i < 3; ++i) {
        auto r = client.send(req);
        EXPECT_TRUE(r.transport_ok()) << r.error_text;
        EXPECT_EQ(r.status, 200);
    }
    const auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) EXPECT_FALSE(r.reused());
}

TEST(HttpDroppedConnection, AnsweredRequestsKeepSharingOneConnection) {
    RawService svc([](const RawRequest&) { return std::optional<RawReply>(RawReply{200, R"({"ok":true})"}); });
    const HttpClient client = make_client();
    for (int i = 0; i < 5; ++i) {
        auto r = client.post_json(svc.base_url() + "/api/remote/device", json{{"n", i}}, std::string("tok"));
        ASSERT_TRUE(r.transport_ok()) << r.error_text;
        EXPECT_EQ(r.body, R"({"ok":true})");
    }
    EXPECT_EQ(svc.requests().size(), 5u);
    EXPECT_EQ(svc.connections(), 1);
    EXPECT_EQ(client.connections_made(), 1u);
}

}  // namespace
}  // namespace kf
