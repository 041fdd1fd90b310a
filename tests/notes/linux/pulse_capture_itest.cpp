// Real capture through a PulseAudio server (scripts/ci-audio starts one with null sinks):
// speech played into the sinks comes back on the microphone and the computer's sound as
// 16 kHz pieces of the right length and level.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "notes/capture.h"
#include "notes/notes_state.h"
#include "notes/linux/pulse_source.h"
#include "support/sound.h"

namespace kf::notes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double rms(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, v.size());
    if (from >= to) return 0;
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<double>(v[i]) * v[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// The real clock, noting the latest time the capture thread read: its last reading is the
// moment of its final cut, right after it took the buffers.
class NotingClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override {
        auto t = real_.now();
        latest_.store(t.time_since_epoch().count());
        return t;
    }
    std::chrono::system_clock::time_point wall_now() override { return real_.wall_now(); }
    WaitResult wait_for(Millis d, WakeSignal* wake = nullptr) override { return real_.wait_for(d, wake); }
    void stop() override { real_.stop(); }
    bool stopped() const override { return real_.stopped(); }
    std::chrono::steady_clock::time_point latest() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(latest_.load()));
    }

private:
    RealClock real_;
    std::atomic<std::chrono::steady_clock::rep> latest_{0};
};

bool have_server(PulseCaptureBackend& backend) {
    auto probed = backend.default_config(CaptureSource::System);
    return probed.ok() || probed.error().rfind("Couldn't reach the sound system", 0) != 0;
}

TEST(PulseCapture, DefaultDevicesReportTheirConfiguration) {
    PulseCaptureBackend backend;
    KF_SKIP_WITHOUT_SOUND(have_server(backend), "no PulseAudio server (run scripts/ci-audio)");
    auto mic = backend.default_config(CaptureSource::Mic);
    ASSERT_TRUE(mic) << mic.error();
    auto sys = backend.default_config(CaptureSource::System);
    ASSERT_TRUE(sys) << sys.error();
    EXPECT_GT(mic->rate, 0u);
    EXPECT_GT(mic->channels, 0u);
    // The loopback source is the monitor of the default sink.
    EXPECT_NE(sys->device.find(".monitor"), std::string::npos) << sys->device;
    for (auto* c : {&*mic, &*sys}) {
        EXPECT_TRUE(c->format == SampleFormat::F32 || c->format == SampleFormat::I16 ||
                    c->format == SampleFormat::I32 || c->format == SampleFormat::U8);
    }
}

TEST(PulseCapture, NoServerMeansNoDevice) {
    PulseCaptureBackend backend(std::string("unix:/nonexistent/kelpford/native"), 2s);
    auto mic = backend.default_config(CaptureSource::Mic);
    EXPECT_FALSE(mic);
    EXPECT_FALSE(mic.error().empty());
}

TEST(PulseCapture, SpeechPlayedIntoTheSinksBecomesSixteenKilohertzPieces) {
    auto backend = std::make_shared<PulseCaptureBackend>();
    KF_SKIP_WITHOUT_SOUND(have_server(*backend), "no PulseAudio server (run scripts/ci-audio)");
    ASSERT_EQ(std::system("command -v espeak-ng >/dev/null && command -v paplay >/dev/null"), 0)
        << "espeak-ng and paplay are needed";

    char tmpl[] = "/tmp/kf-pulse-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    const fs::path speech = dir / "speech.wav";
    const fs::path wav = dir / "padded.wav";
    ASSERT_EQ(std::system(("espeak-ng -v en-us -s 150 -w '" + speech.string() +
                           "' 'The quarterly report is ready for review on Thursday'")
                              .c_str()),
              0);
    // A second of silence first and half a second after, played with a short latency so the
    // sinks render (and their monitors deliver) in step with the playback.
    ASSERT_EQ(std::system(("sox '" + speech.string() + "' '" + wav.string() + "' pad 1.0 0.5").c_str()), 0);

    double played = 0;
    {
        FILE* p = ::popen(("soxi -D '" + wav.string() + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(std::fscanf(p, "%lf", &played), 1);
        ::pclose(p);
    }
    ASSERT_GT(played, 2.5);

    auto pieces = std::make_shared<PieceQueue>();
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto stats = std::make_shared<RecordingStats>();
    std::promise<std::optional<std::string>> ready;
    auto ready_f = ready.get_future();
    CaptureThreadArgs args;
    args.backend = backend;
    auto clock = std::make_shared<NotingClock>();
    args.clock = clock;
    args.pieces = pieces;
    args.ready = [&](std::optional<std::string> r) { ready.set_value(std::move(r)); };
    args.stopping = stopping;
    args.stats = stats;

    const auto started = std::chrono::steady_clock::now();
    std::thread t(notes_capture_thread, std::move(args));
    struct Joiner {
        std::thread& t;
        std::atomic<bool>& stop;
        ~Joiner() {
            stop.store(true);
            if (t.joinable()) t.join();
        }
    } joiner{t, *stopping};
    ASSERT_EQ(ready_f.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(ready_f.get(), std::nullopt);
    EXPECT_TRUE(stats->mic.load());
    EXPECT_TRUE(stats->system.load());
    auto playback = std::async(std::launch::async, [&] {
        return std::system(("paplay --latency-msec=20 --device=spk '" + wav.string() +
                            "' & paplay --latency-msec=20 --device=micsink '" + wav.string() + "'; wait")
                               .c_str());
    });
    EXPECT_EQ(playback.get(), 0);
    stopping->store(true);
    t.join();
    // The streams opened after `started` and were taken at the final cut: nothing recorded can
    // be longer than that (the stop itself is noticed up to a poll later, and the last piece
    // waits one fragment for samples still on their way).
    const double elapsed = std::chrono::duration<double>(clock->latest() - started).count();
    fs::remove_all(dir);

    auto piece = pieces->pop(1s);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->index, 0u);
    EXPECT_EQ(piece->offset_ms, 0u);
    EXPECT_TRUE(piece->last);
    EXPECT_EQ(pieces->pop(100ms), std::nullopt);
    EXPECT_TRUE(pieces->sender_closed());

    for (const auto* samples : {&piece->mic, &piece->system}) {
        const double seconds = static_cast<double>(samples->size()) / 16'000.0;
        // Everything played while the capture ran: the test sinks send nothing to their monitors
        // while idle, so the bound below is what was played, not the time that passed.
        EXPECT_GE(seconds, played - 0.3) << "captured " << seconds << " s of " << played << " s played";
        EXPECT_LE(seconds, elapsed + 0.05) << "captured " << seconds << " s in " << elapsed << " s up to the cut";
        EXPECT_GT(rms(*samples, 19'000, 48'000), 0.02) << "speech level";
        // Other tests may play into the same sinks at the same time, so no upper level here.
        for (float s : *samples) ASSERT_TRUE(std::isfinite(s));
    }
}

}  // namespace
}  // namespace kf::notes

namespace kf::notes {
namespace {

// A PulseAudio server of this test's own (scripts/ci-audio in a private folder), so changing
// its default sink or restarting it disturbs no other test.
struct PrivateServer {
    fs::path dir;
    std::string address;

    PrivateServer() {
        char tmpl[] = "/tmp/kf-pa-XXXXXX";
        dir = ::mkdtemp(tmpl);
        start();
    }
    ~PrivateServer() {
        stop();
        fs::remove_all(dir);
    }
    bool start() {
        const std::string script = fs::path(KF_FIXTURES_DIR).parent_path().parent_path() / "scripts" / "ci-audio";
        FILE* p = ::popen(("KF_AUDIO_DIR='" + dir.string() + "' '" + script + "' 2>/dev/null").c_str(), "r");
        if (!p) return false;
        char line[512] = {0};
        const bool got = std::fgets(line, sizeof line, p) != nullptr;
        ::pclose(p);
        const std::string text = got ? line : "";
        const auto a = text.find('\''), b = text.rfind('\'');
        if (a == std::string::npos || b <= a) return false;
        address = text.substr(a + 1, b - a - 1);
        return true;
    }
    void stop() { run("pactl exit"); }
    int run(const std::string& command) const {
        return std::system(("PULSE_SERVER='" + address + "' " + command + " >/dev/null 2>&1").c_str());
    }
};

// A tone of `seconds` in a WAV file.
fs::path tone(const fs::path& dir, const std::string& name, double seconds) {
    const fs::path f = dir / (name + ".wav");
    std::system(("sox -n -r 44100 -c 2 '" + f.string() + "' synth " + std::to_string(seconds) +
                 " sine 440 gain -6 >/dev/null 2>&1")
                    .c_str());
    return f;
}

// The sound server changes under a running capture: its default output device is switched
// (a headset plugged in), or the server is restarted. Computer sound follows the switch at
// once; after a restart the samples recorded before the failure stay in the piece and the
// sources are open again after the cut.
TEST(PulseCapture, ComputerSoundThroughChangesOfTheServer) {
    KF_SKIP_WITHOUT_SOUND(std::system("command -v pulseaudio >/dev/null && command -v sox >/dev/null && "
                                      "command -v paplay >/dev/null") == 0,
                          "pulseaudio, sox and paplay are needed");
    struct Case {
        const char* name;
        std::function<void(PrivateServer&)> change;
        const char* play_after;  // the sink played into after the change ("" for none)
        double min_seconds;      // computer sound captured in all
    };
    const std::vector<Case> cases = {
        {"the default sink switched",
         [](PrivateServer& s) {
             ASSERT_EQ(s.run("pactl load-module module-null-sink sink_name=headset rate=48000 channels=2"), 0);
             ASSERT_EQ(s.run("pactl set-default-sink headset"), 0);
         },
         "headset", 1.0 + 1.5 - 0.3},
        {"the server restarted",
         [](PrivateServer& s) {
             s.stop();
             std::this_thread::sleep_for(500ms);
             ASSERT_TRUE(s.start());
         },
         "", 1.0 - 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateServer server;
        ASSERT_FALSE(server.address.empty());
        const fs::path before = tone(server.dir, "before", 1.0), after = tone(server.dir, "after", 1.5);

        auto pieces = std::make_shared<PieceQueue>();
        auto stopping = std::make_shared<std::atomic<bool>>(false);
        auto stats = std::make_shared<RecordingStats>();
        std::promise<std::optional<std::string>> ready;
        auto ready_f = ready.get_future();
        CaptureThreadArgs args;
        args.backend = std::make_shared<PulseCaptureBackend>(server.address, 3s);
        args.clock = std::make_shared<RealClock>();
        args.pieces = pieces;
        args.ready = [&](std::optional<std::string> r) { ready.set_value(std::move(r)); };
        args.stopping = stopping;
        args.stats = stats;
        std::thread t(notes_capture_thread, std::move(args));
        ASSERT_EQ(ready_f.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(ready_f.get(), std::nullopt);

        EXPECT_EQ(server.run("paplay --latency-msec=20 --device=spk '" + before.string() + "'"), 0);
        c.change(server);
        std::this_thread::sleep_for(500ms);  // a couple of polls
        if (*c.play_after) {
            EXPECT_EQ(server.run(std::string("paplay --latency-msec=20 --device=") + c.play_after + " '" +
                                 after.string() + "'"),
                      0);
        }
        stopping->store(true);
        t.join();

        auto piece = pieces->pop(1s);
        ASSERT_TRUE(piece);
        const double seconds = static_cast<double>(piece->system.size()) / 16'000.0;
        EXPECT_GE(seconds, c.min_seconds);
        EXPECT_GT(rms(piece->system, 4'000, 12'000), 0.05) << "the tone before the change";
        if (*c.play_after && piece->system.size() > 16'000) {
            EXPECT_GT(rms(piece->system, piece->system.size() - 16'000, piece->system.size() - 4'000), 0.05)
                << "the new device's tone";
        }
        EXPECT_TRUE(stats->system.load());
        EXPECT_TRUE(stats->mic.load());
    }
}

}  // namespace
}  // namespace kf::notes
