// A whole session on a real PulseAudio server (scripts/ci-audio starts one with null sinks):
// speech played into both sinks is captured from the microphone and the computer's sound,
// cut into a 16 kHz piece at the stop, written for the transcriber (a fake whisper-cli that
// prints the same line for both sources) and uploaded, with the microphone's line dropped
// as the echo it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_service/fake_service.h"
#include "notes/commands.h"
#include "notes/linux/pulse_source.h"
#include "notes/session.h"
#include "notes/transcriber_files.h"
#include "notes/session_fakes.h"
#include "support/sound.h"

namespace kf::notes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(PulseSession, SpeechOnBothSourcesIsTranscribedOnceAndUploaded) {
    {
        PulseCaptureBackend probe;
        auto probed = probe.default_config(CaptureSource::System);
        KF_SKIP_WITHOUT_SOUND(probed || probed.error().rfind("Couldn't reach the sound system", 0) != 0,
                              "no PulseAudio server (run scripts/ci-audio)");
    }
    ASSERT_EQ(std::system("command -v espeak-ng >/dev/null && command -v paplay >/dev/null"), 0);

    testing::TempDir dir;
    const fs::path w = *whisper_dir(std::optional<fs::path>(dir.path));
    fs::create_directories(w);
    fs::copy_file(fs::path(KF_FIXTURES_DIR) / "notes" / "fake-whisper-cli.sh", w / kTranscriberProgram);
    fs::permissions(w / kTranscriberProgram, fs::perms::owner_all);
    for (const char* tag : {"s", "m"})
        std::ofstream(w / (std::string("out-") + tag + ".txt"))
            << "[00:00:00.300 --> 00:00:02.600]  The quarterly report is ready for review.\n";
    const fs::path speech = dir.path / "speech.wav";
    ASSERT_EQ(std::system(
                  ("espeak-ng -v en-us -s 150 -w '" + speech.string() + "' 'The quarterly report is ready for review'")
                      .c_str()),
              0);

    kf::testing::FakeService svc;
    svc.reply_json("POST", "/api/meetings/capture", 200, "{}");
    auto shell = std::make_shared<testing::FakeShell>();
    auto notifier = std::make_shared<testing::FakeNotifier>();
    platform::Services app;
    app.runtime = std::make_shared<Runtime>(std::make_shared<RealClock>());
    app.shell = shell;
    app.notifier = notifier;
    Notes notes(HttpClient(HttpClient::Options{kNotesUserAgent, 5s}), svc.base_url(), dir.path);

    auto r = start_notes_session(notes, app, {31, "mtk_live_abcdefghijklmnopqrstuvwxyz0123", "Review"});
    ASSERT_TRUE(r.ok()) << r.error();
    json rec = notes_status(notes, app).value()["recording"];
    EXPECT_EQ(rec["mic"], true);
    EXPECT_EQ(rec["system"], true);

    const int played = std::system(("paplay --latency-msec=20 --device=spk '" + speech.string() +
                                    "' & paplay --latency-msec=20 --device=micsink '" + speech.string() + "'; wait")
                                       .c_str());
    EXPECT_EQ(played, 0);
    // Stopped as the speech ends: the final piece still waits for what is on its way.
    (void)notes_stop(notes, app);
    ASSERT_EQ(r->ended.wait_for(60s), std::future_status::ready);

    // Both sources passed the silence gate, so the transcriber ran for each, on 16 kHz WAVs
    // holding at least the speech.
    EXPECT_EQ(slurp(w / "calls"), "s\nm\n");
    for (const char* tag : {"s", "m"}) {
        const std::string wav = slurp(w / (std::string("last-") + tag + ".wav"));
        ASSERT_GT(wav.size(), 44u) << tag;
        EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
        const double seconds = static_cast<double>(wav.size() - 44) / 2.0 / 16000.0;
        EXPECT_GT(seconds, 1.5) << tag;
        EXPECT_LT(seconds, 30.0) << tag;
    }
    EXPECT_TRUE(fs::is_empty(dir.path / "notes-tmp"));

    const auto reqs = svc.requests_to("/api/meetings/capture");
    ASSERT_EQ(reqs.size(), 1u);
    const json body = json::parse(reqs[0].body);
    EXPECT_EQ(body["action"], "finish");
    EXPECT_EQ(body["segments"], json::parse(R"([{"seq":0,"speaker":"others","start_ms":300,"end_ms":2600,
                                                "text":"The quarterly report is ready for review."}])"));
    {
        std::lock_guard<std::mutex> l(notes.mu);
        EXPECT_EQ((*notes.last)["ok"], true);
    }
    app.runtime->shutdown();
}

}  // namespace
}  // namespace kf::notes
