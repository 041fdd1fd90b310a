// A notes upload against a service that reads a request on a kept connection and closes it
// without answering: each of the upload's tries reaches the service once.
#include <gtest/gtest.h>

#include <optional>

#include "notes/notes_state.h"
#include "notes/upload.h"
#include "support/raw_service.h"

namespace kf::notes {
namespace {

using namespace std::chrono_literals;
using kf::testing::RawReply;
using kf::testing::RawRequest;
using kf::testing::RawService;

TEST(UploadDroppedConnection, EachTryReachesTheServiceOnce) {
    RawService svc([](const RawRequest& r) -> std::optional<RawReply> {
        if (r.reused()) return std::nullopt;
        return RawReply{r.path == kCapturePath ? 503 : 200, "{}"};
    });
    Notes n(HttpClient(HttpClient::Options{kNotesUserAgent, 10s}), svc.base_url(), std::nullopt);
    // A first answered request leaves a kept connection.
    VirtualClock clock;
    ASSERT_TRUE(n.client().post_json(svc.base_url() + "/warm", json::object()).transport_ok());
    svc.clear();
    // Every try is read and then dropped or answered 503: each try is one request.
    const auto outcome = post_capture(n, clock, "kfmtg_token", json{{"action", "segments"}});
    EXPECT_EQ(outcome, UploadOutcome::NotDelivered);
    EXPECT_EQ(svc.count(kCapturePath), static_cast<size_t>(kCaptureAttempts));
}

}  // namespace
}  // namespace kf::notes
