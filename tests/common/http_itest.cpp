/*
 * Runs HttpClient against a local FakeService that records every request and answers from scripted
 * replies or route callbacks. Each test registers its replies first, sends, then checks both the
 * client's result and what svc.requests_to saw. The tests cover the headers sent, the client's and
 * a request's own time limits, a refused connection, redirects refused under a bearer, body caps,
 * comparing a reply against a known text, the gzip offer, and streamed downloads with progress and
 * a stop from the sink.
 */
#include <gtest/gtest.h>

#include "common/http.h"
#include "fake_service/fake_service.h"

namespace kf {
namespace {

using testing::FakeService;
using testing::ScriptedReply;
using namespace std::chrono_literals;

TEST(HttpClientTest, SendsUserAgentJsonAndBearer) {
    FakeService svc;
    svc.reply_json("POST", "/api/remote/device", 200, R"({"ok":true})");
    // The client's settings are its user agent and the time limit used when a request sets none.
    HttpClient client({"Kelpford-Helper/1.2.0", 60s});
    // The JSON is sent as the body and the third argument becomes the bearer token.
    auto r = client.post_json(svc.base_url() + "/api/remote/device", json{{"action", "poll"}}, std::string("tok123"));
    ASSERT_TRUE(r.transport_ok()) << r.error_text;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    auto reqs = svc.requests_to("/api/remote/device");
    ASSERT_EQ(reqs.size(), 1u);
    // Header names are looked up in lower case here, whatever case the client sent.
    EXPECT_EQ(reqs[0].headers["user-agent"], "Kelpford-Helper/1.2.0");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok123");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    // The body is the compact serialization, with no spaces.
    EXPECT_EQ(reqs[0].body, R"({"action":"poll"})");
}

TEST(HttpClientTest, TotalTimeOutCoversASlowReply) {
    FakeService svc;
    ScriptedReply slow;
    // The reply comes late enough that a loaded machine still tells the 200 ms limit from it.
    slow.delay = 3s;
    svc.reply("GET", "/slow", slow);
    // A 200 ms limit against a 3 s delay, so only the limit can end the request.
    HttpClient client({"Kelpford-Notes/1.2.0", 200ms});
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.get(svc.base_url() + "/slow");
    EXPECT_EQ(r.error, HttpError::Timeout);
    // Under 2.5 s shows the client gave up on its limit rather than after the late reply came.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    // A request's own limit replaces the client's.
    HttpRequest req;
    req.url = svc.base_url() + "/slow";
    // 30 s outlasts the 3 s delay, so this request succeeds although the client's own limit is 200
    // ms.
    req.timeout = 30s;
    auto r2 = client.send(req);
    EXPECT_TRUE(r2.transport_ok()) << r2.error_text;
}

TEST(HttpClientTest, UnreachableServiceIsAConnectError) {
    // The port comes from a service destroyed at the end of the block, so nothing listens there
    // when the client connects.
    int port;
    {
        FakeService svc;
        port = svc.port();
    }
    HttpClient client({"x", 2s});
    auto r = client.get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
    EXPECT_EQ(r.error, HttpError::Connect);
    // With no reply at all the status stays 0.
    EXPECT_EQ(r.status, 0);
}

TEST(HttpClientTest, TokenRequestsNeverFollowRedirects) {
    FakeService svc;
    ScriptedReply redirect;
    redirect.status = 302;
    redirect.headers["Location"] = svc.base_url() + "/elsewhere";
    svc.reply("POST", "/api/remote/device", redirect);
    svc.reply_json("POST", "/elsewhere", 200, "{}");
    svc.reply_json("GET", "/elsewhere", 200, "{}");
    HttpClient client({"x", 5s});
    HttpRequest req;
    req.method = "POST";
    req.url = svc.base_url() + "/api/remote/device";
    req.bearer = "secret-token";
    req.follow_redirects = true;  // asked for, but a bearer forbids it
    auto r = client.send(req);
    // The client hands back the 302 itself, and /elsewhere records no request of either method, so
    // the redirect was not followed as a POST or a GET.
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(svc.requests_to("/elsewhere").empty());
}

TEST(HttpClientTest, ReplyBodyIsCapped) {
    FakeService svc;
    ScriptedReply big;
    big.body = std::string(100000, 'x');
    svc.reply("GET", "/big", big);
    HttpClient client({"x", 5s});
    HttpRequest req;
    req.url = svc.base_url() + "/big";
    // A 1000-byte cap against a 100000-byte body, so the read stops with TooLarge.
    req.max_body = 1000;
    auto r = client.send(req);
    EXPECT_EQ(r.error, HttpError::TooLarge);
}

TEST(HttpClientTest, AReplyTheSameAsTheKnownOneIsComparedNotKept) {
    // Large enough to arrive in many pieces, compressed as the service sends it.
    std::string known;
    // Repeats short JSON records until the text passes 300000 characters.
    for (int i = 0; known.size() < 300000; ++i) known += "{\"visit\":" + std::to_string(i) + ",\"what\":\"Printer\"},";
    auto changed_at = [&](size_t at) {
        std::string s = known;
        // The byte always changes: an 'x' becomes 'y', anything else becomes 'x'.
        s[at] = s[at] == 'x' ? 'y' : 'x';
        return s;
    };
    struct Case {
        const char* name;
        std::string served;
        bool same;
    };
    const Case cases[] = {
        {"the same text", known, true},
        {"the first byte differs", changed_at(0), false},
        {"a byte in the middle differs", changed_at(known.size() / 2), false},
        {"the last byte differs", changed_at(known.size() - 1), false},
        {"one byte longer", known + " ", false},
        {"one byte shorter", known.substr(0, known.size() - 1), false},
        {"only its first half", known.substr(0, known.size() / 2), false},
        {"empty", "", false},
    };
    FakeService svc;
    std::string served;
    // The route reads served by reference on each request, so setting it before a send changes
    // what that send gets back.
    svc.route("GET", "/reply", [&](const testing::RecordedRequest&) { return ScriptedReply{200, served}; });
    HttpClient client({"x", 30s});
    for (const auto& c : cases) {
        served = c.served;
        HttpRequest req;
        req.url = svc.base_url() + "/reply";
        // same_as points at known, which must outlive the send.
        req.same_as = &known;
        auto r = client.send(req);
        ASSERT_TRUE(r.transport_ok()) << c.name << ": " << r.error_text;
        EXPECT_EQ(r.same_body, c.same) << c.name;
        // The same body is not stored at all; any other arrives whole, as without a known text.
        EXPECT_TRUE(r.body == (c.same ? std::string() : c.served)) << c.name << ": " << r.body.size() << " bytes kept";
    }
    // Past the cap it fails as any reply does, keeping only the body's first bytes.
    for (const auto& text : {known, changed_at(1000)}) {
        served = text;
        HttpRequest req;
        req.url = svc.base_url() + "/reply";
        req.same_as = &known;
        // 100000 is below the text's 300000-odd characters, so even the identical text fails with
        // TooLarge and same_body stays false.
        req.max_body = 100000;
        auto r = client.send(req);
        EXPECT_EQ(r.error, HttpError::TooLarge);
        EXPECT_FALSE(r.same_body);
        EXPECT_LE(r.body.size(), req.max_body);
        // The bytes kept must be a prefix of what was served.
        EXPECT_TRUE(served.compare(0, r.body.size(), r.body) == 0) << "not the body's first bytes";
    }
}

TEST(HttpClientTest, RepliesAreAskedForGzippedAndArriveDecoded) {
    // Large and repetitive, as a check-in reply with long lists is: the service compresses it
    // with whatever the client offers, so the offer decides what decoding costs.
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "{\"visit\":" + std::to_string(i) + ",\"what\":\"Printer\"},";
    struct Case {
        const char* name;
        bool accept_encoding;
        const char* offered;   // the request's accept-encoding; "" for none
        const char* encoding;  // the reply's content-encoding; "" for none
    };
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
    const char* const compressed = "gzip";
#else
    const char* const compressed = "";  // a fake service built without zlib answers plainly
#endif
    const Case cases[] = {
        {"a reply to read", true, "gzip", compressed},
        {"a file whose exact bytes matter", false, "", ""},
    };
    FakeService svc;
    svc.route("GET", "/reply", [&](const testing::RecordedRequest&) { return ScriptedReply{200, text}; });
    HttpClient client({"x", 30s});
    for (const auto& c : cases) {
        HttpRequest req;
        req.url = svc.base_url() + "/reply";
        // With accept_encoding false the request carries no accept-encoding header, so the reply
        // comes uncompressed.
        req.accept_encoding = c.accept_encoding;
        auto r = client.send(req);
        ASSERT_TRUE(r.transport_ok()) << c.name << ": " << r.error_text;
        EXPECT_EQ(r.headers["content-encoding"], c.encoding) << c.name;
        // Both cases end with the exact text, so a gzipped reply is decoded before the body is
        // returned.
        EXPECT_TRUE(r.body == text) << c.name << ": " << r.body.size() << " bytes";
        auto reqs = svc.requests_to("/reply");
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().headers["accept-encoding"], c.offered) << c.name;
    }
}

// Download follows the 302 because no bearer is set, and hands the body to the sink in pieces.
TEST(HttpClientTest, DownloadStreamsFollowsRedirectsAndReportsProgress) {
    FakeService svc;
    ScriptedReply redirect;
    redirect.status = 302;
    redirect.headers["Location"] = svc.base_url() + "/files/model.bin";
    svc.reply("GET", "/download/model", redirect);
    ScriptedReply file;
    file.body = std::string(300000, 'm');
    file.content_type = "application/octet-stream";
    svc.reply("GET", "/files/model.bin", file);
    HttpClient client({"Kelpford-Notes/1.2.0", 5s});
    std::string got;
    DownloadProgress last;
    auto r = client.download(
        svc.base_url() + "/download/model",
        [&](const char* d, size_t n) {
            // Each piece is appended, and returning true asks for more.
            got.append(d, n);
            return true;
        },
        [&](const DownloadProgress& p) {
            // Only the last progress report is kept, so the checks see the final counts.
            last = p;
            return true;
        });
    ASSERT_TRUE(r.transport_ok()) << r.error_text;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(got.size(), 300000u);
    EXPECT_EQ(last.received, 300000u);
    ASSERT_TRUE(last.total.has_value());
    // The total reported equals the body size the fake service sent.
    EXPECT_EQ(*last.total, 300000u);
    // The sink can stop a download.
    auto stopped = client.download(svc.base_url() + "/files/model.bin", [](const char*, size_t) { return false; });
    // A sink that returns false on its first piece ends the download with Aborted.
    EXPECT_EQ(stopped.error, HttpError::Aborted);
}

}  // namespace
}  // namespace kf
