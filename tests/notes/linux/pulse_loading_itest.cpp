// libpulse comes into the program with its first recording, not at start-up: each test runs
// again in a new copy of this test program (which does not link libpulse), where nothing has
// loaded it yet, and reads that copy's own /proc/self/maps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_service/fake_service.h"
#include "notes/capture.h"
#include "notes/commands.h"
#include "notes/linux/pulse_source.h"
#include "notes/sentences.h"
#include "notes/session.h"
#include "notes/session_fakes.h"
#include "support/child_process.h"
#include "support/sound.h"

namespace kf::notes {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFreshCopy = "KF_TEST_FRESH_COPY";

bool in_fresh_copy() { return std::getenv(kFreshCopy) != nullptr; }

// Passes when the current test, run again in a fresh start of this program, ran (was not
// skipped) and passed.
void expect_copy_passed() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto run = kf::testing::run_test_freshly(std::string(info->test_suite_name()) + "." + info->name(),
                                                   kFreshCopy);
    EXPECT_EQ(run.exit_code, 0) << run.text;
    EXPECT_NE(run.text.find("[  PASSED  ] 1 test."), std::string::npos) << run.text;
    EXPECT_EQ(run.text.find("[  SKIPPED ]"), std::string::npos) << run.text;
}

// What this process has mapped, for the failure messages.
std::string own_maps() {
    std::ifstream f("/proc/self/maps");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool mapped(const std::string& library) { return kf::testing::library_mapped(library); }

bool have_server() {
    PulseCaptureBackend probe(std::nullopt, 5s);
    auto probed = probe.default_config(CaptureSource::Mic);
    return probed.ok() || probed.error().rfind("Couldn't reach the sound system", 0) != 0;
}

TEST(PulseLoading, TheLibraryArrivesWithTheFirstRecordingNotBefore) {
    if (!in_fresh_copy()) {
        KF_SKIP_WITHOUT_SOUND(have_server(), "no PulseAudio server (run scripts/ci-audio)");
        expect_copy_passed();
        return;
    }
    ASSERT_FALSE(mapped("libpulse.so")) << own_maps();
    std::shared_ptr<CaptureBackend> backend = make_default_capture_backend();
    ASSERT_NE(dynamic_cast<PulseCaptureBackend*>(backend.get()), nullptr);
    // Made, and nothing of the sound system with it.
    for (const char* lib : {"libpulse.so", "libpulsecommon", "libsndfile.so"})
        ASSERT_FALSE(mapped(lib)) << lib << " before the first recording:\n" << own_maps();

    auto config = backend->default_config(CaptureSource::Mic);
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(mapped("libpulse.so.0")) << own_maps();
    auto stream = backend->start_stream(
        CaptureSource::Mic, *config, [](const void*, std::size_t) {}, [] {});
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_NE(*stream, nullptr);
}

// A library that cannot be used: the capture fails as with no server answering, and says why.
struct BrokenLibraryCase {
    const char* name;
    const char* file;  // opened in libpulse's place
    std::string sentence;
};

class PulseLoadingBroken : public ::testing::TestWithParam<BrokenLibraryCase> {};

TEST_P(PulseLoadingBroken, CaptureFailsWithASentenceAndNothingStarts) {
    if (!in_fresh_copy()) {
        expect_copy_passed();
        return;
    }
    pulse_detail::set_pulse_library_for_tests(GetParam().file);
    PulseCaptureBackend backend(std::nullopt, 5s);
    for (auto source : {CaptureSource::Mic, CaptureSource::System}) {
        auto config = backend.default_config(source);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(), GetParam().sentence);
        // Asked twice, the same answer: the first failure is kept, not retried into a crash.
        EXPECT_EQ(backend.default_config(source).error(), GetParam().sentence);
    }
    DeviceConfig config{.format = SampleFormat::F32, .channels = 1, .rate = 48'000};
    auto stream = backend.start_stream(
        CaptureSource::Mic, config, [](const void*, std::size_t) {}, [] {});
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), GetParam().sentence);
    EXPECT_FALSE(mapped("libpulse.so")) << own_maps();

    // The whole session, on the system's own capture: it does not start and claims nothing.
    testing::TempDir dir;
    testing::TestApp app;
    kf::testing::FakeService svc;
    svc.reply_json("POST", "/api/meetings/capture", 200, "{}");
    Notes notes(HttpClient(HttpClient::Options{kNotesUserAgent, 5s}), svc.base_url(), dir.path);
    NotesSessionOptions o;  // no backend: the system's sound server
    o.transcriber = [](std::span<const float>, std::string_view) {
        return TranscribeResult(std::vector<TranscriptLine>{});
    };
    o.ready_limit = 20s;
    auto r = start_notes_session(notes, app.services, {5, "mtk_live_abcdefghijklmnopqrstuvwxyz0123", "Standup"}, o);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kCaptureOpenFailed);
    EXPECT_FALSE(notes_recording(notes));
    EXPECT_TRUE(svc.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, PulseLoadingBroken,
                         ::testing::Values(BrokenLibraryCase{"Missing", "libkf-no-such-sound-library.so.0",
                                                             kSoundLibraryMissing},
                                           // Opens, but holds none of libpulse's functions.
                                           BrokenLibraryCase{"WithoutTheFunctions", "libz.so.1",
                                                             sound_library_incomplete("pa_threaded_mainloop_new")}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kf::notes
