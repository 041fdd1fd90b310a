// The notes' capture thread on WASAPI, against the sound server Wine talks to: the private
// PulseAudio server of scripts/ci-audio (PULSE_SERVER), whose default source stands in for the
// microphone and whose default sink for the computer's output.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "notes/capture.h"
#include "notes/notes_state.h"
#include "notes/windows/wasapi_source.h"
#include "platform/windows/wine.h"
#include "support/sound.h"

namespace kf::notes {
namespace {

using namespace std::chrono_literals;

bool have_sound_server() { return std::getenv("PULSE_SERVER") && !std::getenv("KF_EXPECT_NO_SOUND"); }

// The capture thread with the real clock and the WASAPI backend, stopped on request.
struct CaptureRun {
    std::shared_ptr<PieceQueue> pieces = std::make_shared<PieceQueue>();
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingStats> stats = std::make_shared<RecordingStats>();
    std::promise<std::optional<std::string>> ready;
    std::future<std::optional<std::string>> ready_f = ready.get_future();
    std::thread thread;

    CaptureRun() {
        CaptureThreadArgs args;
        args.backend = make_default_capture_backend();
        args.clock = std::make_shared<RealClock>();
        args.pieces = pieces;
        args.ready = [this](std::optional<std::string> r) { ready.set_value(std::move(r)); };
        args.stopping = stopping;
        args.stats = stats;
        thread = std::thread(notes_capture_thread, std::move(args));
    }
    ~CaptureRun() { stop(); }
    void stop() {
        stopping->store(true);
        if (thread.joinable()) thread.join();
    }
};

TEST(WasapiNotesCapture, TheMicrophoneFillsItsBufferWithMonoSamples) {
    KF_SKIP_WITHOUT_SOUND(have_sound_server(), "no private sound server: run eval \"$(scripts/ci-audio)\" first");
    auto backend = make_default_capture_backend();
    ASSERT_NE(dynamic_cast<WasapiCaptureBackend*>(backend.get()), nullptr);
    auto mic = backend->default_config(CaptureSource::Mic);
    ASSERT_TRUE(mic) << mic.error();
    EXPECT_GT(mic->rate, 0u);
    EXPECT_GT(mic->channels, 0u);

    auto buf = std::make_shared<SampleBuffer>();
    auto flag = std::make_shared<ErrorFlag>(false);
    auto opened = open_capture_stream(*backend, CaptureSource::Mic, buf, flag);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->rate, mic->rate);
    // A tenth of a second of sound (the server's null sink delivers silence, and not at once).
    const std::size_t want = mic->rate / 10;
    auto held = [&] {
        std::lock_guard lk(buf->mu);
        return buf->samples.size();
    };
    for (int i = 0; i < 200 && held() < want; ++i) std::this_thread::sleep_for(25ms);
    opened->stream.reset();
    const std::size_t after_stop = held();
    std::this_thread::sleep_for(200ms);
    EXPECT_GE(after_stop, want);
    EXPECT_EQ(held(), after_stop) << "samples came after the stream was closed";
    EXPECT_FALSE(flag->load());
    for (float s : buf->take()) ASSERT_TRUE(std::isfinite(s) && std::fabs(s) <= 1.0f) << s;
}

TEST(WasapiNotesCapture, TheCaptureThreadRecordsTheMicrophoneIntoItsLastPiece) {
    KF_SKIP_WITHOUT_SOUND(have_sound_server(), "no private sound server: run eval \"$(scripts/ci-audio)\" first");
    const auto started = std::chrono::steady_clock::now();
    CaptureRun run;
    ASSERT_EQ(run.ready_f.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(run.ready_f.get(), std::nullopt);
    EXPECT_TRUE(run.stats->mic.load());
    EXPECT_EQ(run.stats->system.load(), !test::under_wine());
    std::this_thread::sleep_for(1s);
    run.stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    auto piece = run.pieces->pop(1s);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->index, 0u);
    EXPECT_EQ(piece->offset_ms, 0u);
    EXPECT_TRUE(piece->last);
    EXPECT_TRUE(run.pieces->sender_closed());
    // At 16 kHz, never more than the time that passed.
    const double seconds = static_cast<double>(piece->mic.size()) / 16'000.0;
    EXPECT_LE(seconds, elapsed + 0.05) << "captured " << seconds << " s in " << elapsed << " s";
    for (float s : piece->mic) ASSERT_TRUE(std::isfinite(s));
}

TEST(WasapiNotesCapture, ComputerSoundIsTheDefaultOutputInLoopback) {
    KF_SKIP_WITHOUT_SOUND(have_sound_server(), "no private sound server: run eval \"$(scripts/ci-audio)\" first");
    auto backend = make_default_capture_backend();
    auto opened = open_capture_stream(*backend, CaptureSource::System, std::make_shared<SampleBuffer>(),
                                      std::make_shared<ErrorFlag>(false));
    if (test::under_wine()) {
        // Wine opens no loopback stream: the source stays closed with a sentence, as a missing
        // device would, and the session records the microphone alone.
        EXPECT_FALSE(opened);
        EXPECT_FALSE(opened.error().empty());
        GTEST_SKIP() << "needs a real Windows machine: Wine does not implement loopback capture (" << opened.error()
                     << ")";
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_GT(opened->rate, 0u);
    CaptureRun run;
    ASSERT_EQ(run.ready_f.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(run.ready_f.get(), std::nullopt);
    EXPECT_TRUE(run.stats->system.load());
    std::this_thread::sleep_for(700ms);
    run.stop();
    auto piece = run.pieces->pop(1s);
    ASSERT_TRUE(piece);
    // Silence is captured too: the endpoint is drained on a timer when nothing plays.
    EXPECT_GT(piece->system.size(), 0u);
}

// Run by ctest with PULSE_SERVER pointing nowhere (see tests/CMakeLists.txt).
TEST(WasapiNotesCapture, NoSoundServerMeansNothingOpensAndTheSentenceSaysWhereToLook) {
    if (!std::getenv("KF_EXPECT_NO_SOUND")) GTEST_SKIP() << "only with KF_EXPECT_NO_SOUND=1 and no sound server";
    CaptureRun run;
    ASSERT_EQ(run.ready_f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.ready_f.get(), std::optional<std::string>(kCaptureOpenFailed));
    EXPECT_FALSE(run.stats->mic.load());
    EXPECT_FALSE(run.stats->system.load());
    run.stop();
    EXPECT_EQ(run.pieces->pop(100ms), std::nullopt);
    EXPECT_TRUE(run.pieces->sender_closed());
}

}  // namespace
}  // namespace kf::notes
