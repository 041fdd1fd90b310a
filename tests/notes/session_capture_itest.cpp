/*
 * Runs start_notes_session against a scripted sound backend and the fake service, with a
 * transcriber that returns no lines. The fixture refuses the system source, so only the microphone
 * can open. One test records until stopped. One has no source open, so the start fails without any
 * request. One holds the backend's device question so the start gives up waiting, then checks that
 * the late capture thread cleans up after itself.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "fake_service/fake_service.h"
#include "notes/capture.h"
#include "notes/commands.h"
#include "notes/session.h"
#include "session_fakes.h"

namespace kf::notes {
namespace {

using kf::testing::FakeService;
using testing::TempDir;
using testing::TestApp;

const std::string kToken = "mtk_live_abcdefghijklmnopqrstuvwxyz0123";

using testing::ScriptedBackend;

struct CaptureSessionTest : ::testing::Test {
    TempDir dir;
    TestApp app;
    FakeService svc;
    Notes notes{HttpClient(HttpClient::Options{kNotesUserAgent, std::chrono::seconds(5)}), svc.base_url(), dir.path};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();

    // The system source refuses in every test here, so each starts with the microphone as the only
    // source that can open.
    CaptureSessionTest() { backend->system_ok = false; }

    NotesSessionOptions options() {
        NotesSessionOptions o;
        o.backend = backend;
        o.transcriber = [](std::span<const float>, std::string_view) {
            return TranscribeResult(std::vector<TranscriptLine>{});
        };
        // The start waits this long for the sound devices; the third test shortens it to 200 ms so
        // it gives up quickly.
        o.ready_limit = std::chrono::milliseconds(2000);
        return o;
    }
};

TEST_F(CaptureSessionTest, RecordsUntilStoppedWithOnlyAMicrophone) {
    svc.reply_json("POST", "/api/meetings/capture", 200, "{}");
    app.clock->hold(true);
    auto r = start_notes_session(notes, app.services, {5, kToken, "Standup"}, options());
    ASSERT_TRUE(r.ok()) << r.error();
    json rec = notes_status(notes, app.services).value()["recording"];
    EXPECT_EQ(rec["mic"], true);
    EXPECT_EQ(rec["system"], false);

    // Advancing 31 s moves past one cut of the recording, so one segments request is awaited
    // before the stop.
    ASSERT_TRUE(app.clock->wait_until_waiting(1));
    app.clock->advance(std::chrono::seconds(31));  // one ordinary cut
    ASSERT_TRUE(svc.wait_for_requests("/api/meetings/capture", 1));
    // The stop wakes the capture thread at once: no time has to pass for it to be seen (the
    // thread may well have ended before anything here could see it waiting).
    (void)notes_stop(notes, app.services);
    ASSERT_EQ(r->ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    app.clock->hold(false);

    // Exactly two requests: the segments from the single cut, and the finish sent when the stop
    // ended the session.
    const auto reqs = svc.requests_to("/api/meetings/capture");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(json::parse(reqs[0].body)["action"], "segments");
    EXPECT_EQ(json::parse(reqs[1].body)["action"], "finish");
    std::lock_guard<std::mutex> l(notes.mu);
    EXPECT_FALSE(notes.recording.has_value());
    EXPECT_EQ((*notes.last)["ok"], true);
}

TEST_F(CaptureSessionTest, NoSourceOpensSoNothingStarts) {
    // With the system source already refused, a failing microphone leaves no source. The start
    // then fails with kCaptureOpenFailed and leaves no recording, no last result and no request.
    backend->mic_ok = false;
    auto r = start_notes_session(notes, app.services, {5, kToken, "Standup"}, options());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kCaptureOpenFailed);
    std::lock_guard<std::mutex> l(notes.mu);
    EXPECT_FALSE(notes.recording.has_value());
    EXPECT_FALSE(notes.last.has_value());
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(CaptureSessionTest, SoundDevicesThatDoNotAnswer) {
    // hold makes every default_config call block, so no device answers within the 200 ms limit.
    backend->hold = true;
    NotesSessionOptions o = options();
    o.ready_limit = std::chrono::milliseconds(200);
    auto r = start_notes_session(notes, app.services, {5, kToken, "Standup"}, o);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The sound devices did not answer.");
    EXPECT_FALSE(notes_recording(notes));
    backend->release();  // the late capture thread then finds nobody listening and ends
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // This polls for up to 20 s until the released thread has started a stream and every stream it
    // opened has been destroyed.
    while ((backend->started.load() == 0 || backend->open->load() != 0) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(backend->started.load(), 0) << "the late thread opened its microphone";
    EXPECT_EQ(backend->open->load(), 0) << "the late thread ended, closing what it opened";
    EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace kf::notes
