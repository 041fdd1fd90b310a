// Real capture through a PulseAudio server (scripts/ci-audio starts one with null sinks):
// speech played into the sinks comes back on the microphone and the computer's sound as
// 16 kHz pieces of the right length and level.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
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

// The loudest stretch of `length` samples between two places: where a sound lands depends on
// how soon the player started, which a loaded machine delays, and on whether the sink was
// already running for someone else's sound when the recording opened it.
double loudest(const std::vector<float>& v, std::size_t length, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    double best = 0;
    for (std::size_t at = from; at + length <= std::min(to, v.size()); at += 1'600)
        best = std::max(best, rms(v, at, at + length));
    return best;
}
double loudest_half_second(const std::vector<float>& v, std::size_t from, std::size_t to) {
    return loudest(v, 8'000, from, to);
}

// The real clock, noting the latest time the capture thread read: its last reading is the
// moment of its final cut, right after it took the buffers.
class NotingClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override {
        auto t = real_.now();
        latest_.store(t.time_since_epoch().count());
        std::chrono::steady_clock::rep none = 0;
        first_.compare_exchange_strong(none, t.time_since_epoch().count());
        return t;
    }
    std::chrono::system_clock::time_point wall_now() override { return real_.wall_now(); }
    WaitResult wait_for(Millis d, WakeSignal* wake = nullptr) override { return real_.wait_for(d, wake); }
    void stop() override { real_.stop(); }
    bool stopped() const override { return real_.stopped(); }
    std::chrono::steady_clock::time_point latest() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(latest_.load()));
    }
    // The first reading: the capture thread's start.
    std::optional<std::chrono::steady_clock::time_point> first() const {
        const auto t = first_.load();
        if (t == 0) return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
    }

private:
    RealClock real_;
    std::atomic<std::chrono::steady_clock::rep> latest_{0};
    std::atomic<std::chrono::steady_clock::rep> first_{0};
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
        // Nearly two seconds of the sentence at a speech level, wherever the recording has them.
        EXPECT_GT(loudest(*samples, 29'000), 0.02) << "speech level";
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
        // Exported, so every command of a pipeline or a list talks to this server.
        return std::system(("export PULSE_SERVER='" + address + "'; " + command + " >/dev/null 2>&1").c_str());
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

// Waits until something plays into `sink` and its monitor delivers it: an idle null sink
// wakes for a new player (or recording) only at the end of its current wait, up to two
// seconds later.
void wait_rendering(const PrivateServer& s, const std::string& sink) {
    for (int i = 0; i < 500 && s.run("pactl list short sink-inputs | grep -q .") != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.run("timeout 10 parec --device=" + sink + ".monitor --latency-msec=20 | head -c 4000 >/dev/null"), 0);
}

// Plays `seconds` of silence into `sink` in the background, once the sink has taken it: a null
// sink left idle only starts feeding its monitor a second or two after a recording opens it,
// and what plays meanwhile is never recorded. In a meeting the sound is already playing.
std::future<int> keep_playing(const PrivateServer& s, const std::string& sink, double seconds) {
    const fs::path f = s.dir / ("silence-" + sink + ".wav");
    std::system(
        ("sox -n -r 44100 -c 2 '" + f.string() + "' trim 0 " + std::to_string(seconds) + " >/dev/null 2>&1").c_str());
    auto playing = std::async(std::launch::async, [&s, f, sink] {
        return s.run("paplay --latency-msec=20 --device=" + sink + " '" + f.string() + "'");
    });
    wait_rendering(s, sink);
    return playing;
}

// Whether a recording of this process's capture is on the monitor of `sink`.
bool recording_from(const PrivateServer& s, const std::string& sink) {
    return s.run("i=$(pactl list short sources | awk '$2==\"" + sink +
                 ".monitor\" {print $1}'); pactl list short source-outputs | awk '{print $2}' | grep -qx \"$i\"") == 0;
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
             // Gone for good before the new one starts.
             for (int i = 0; i < 2000 && s.run("pactl info") == 0; ++i) std::this_thread::sleep_for(10ms);
             ASSERT_NE(s.run("pactl info"), 0);
             ASSERT_TRUE(s.start());
         },
         "", 1.0 - 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateServer server;
        ASSERT_FALSE(server.address.empty());
        const fs::path before = tone(server.dir, "before", 1.0), after = tone(server.dir, "after", 1.5);
        auto playing = keep_playing(server, "spk", 6.0);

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
        // The capture has moved: it records from the new device, or both its sources are open
        // again on the new server.
        auto moved = [&] {
            return *c.play_after ? recording_from(server, c.play_after)
                                 : server.run("[ $(pactl list short source-outputs | wc -l) -ge 2 ]") == 0;
        };
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!moved() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(moved());
        if (*c.play_after) {
            EXPECT_EQ(server.run(std::string("paplay --latency-msec=20 --device=") + c.play_after + " '" +
                                 after.string() + "'"),
                      0);
        }
        stopping->store(true);
        t.join();
        playing.wait();

        auto piece = pieces->pop(1s);
        ASSERT_TRUE(piece);
        const double seconds = static_cast<double>(piece->system.size()) / 16'000.0;
        EXPECT_GE(seconds, c.min_seconds);
        // The tone played before the change is in the piece, ahead of the new device's tone.
        const std::size_t after_samples = *c.play_after ? 24'000 : 0;
        EXPECT_GT(loudest_half_second(piece->system, 0,
                                      piece->system.size() > after_samples ? piece->system.size() - after_samples : 0),
                  0.05)
            << "the tone before the change";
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

namespace kf::notes {
namespace {

using steady = std::chrono::steady_clock;

double since(steady::time_point from, steady::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Waits (in real time, up to `limit`) until `done` holds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = steady::now() + limit;
    while (!done()) {
        if (steady::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The capture thread on a private server, stopped (and joined) by the test or at the end.
struct Capture {
    std::shared_ptr<PieceQueue> pieces = std::make_shared<PieceQueue>();
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingStats> stats = std::make_shared<RecordingStats>();
    std::shared_ptr<NotingClock> clock = std::make_shared<NotingClock>();
    // As a session gives it: the thread sleeps until the streams or the stop wake it.
    std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
    steady::time_point started;
    std::thread thread;

    explicit Capture(const std::string& server) {
        std::promise<std::optional<std::string>> ready;
        auto ready_f = ready.get_future();
        CaptureThreadArgs args;
        args.backend = std::make_shared<PulseCaptureBackend>(server, 3s);
        args.clock = clock;
        args.pieces = pieces;
        args.ready = [&](std::optional<std::string> r) { ready.set_value(std::move(r)); };
        args.stopping = stopping;
        args.stats = stats;
        args.wake = wake;
        thread = std::thread(notes_capture_thread, std::move(args));
        EXPECT_EQ(ready_f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(ready_f.get(), std::nullopt);
        // The thread's first clock reading, right after its ready report, is the capture start.
        for (int i = 0; i < 1000 && !clock->first(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(clock->first());
        started = clock->first().value_or(steady::now());
    }
    ~Capture() { stop(); }
    void stop() {
        stopping->store(true);
        wake->notify();
        if (thread.joinable()) thread.join();
    }
    // Computer sound and microphone of every piece, each piece placed at its offset.
    std::pair<std::vector<float>, std::vector<float>> recording() {
        std::vector<float> sys, mic;
        while (auto p = pieces->pop(1s)) {
            const std::size_t at = static_cast<std::size_t>(p->offset_ms) * 16;
            for (auto pair : {std::make_pair(&sys, &p->system), std::make_pair(&mic, &p->mic)}) {
                pair.first->resize(at, 0.0f);
                pair.first->insert(pair.first->end(), pair.second->begin(), pair.second->end());
            }
            if (p->last) break;
        }
        return {sys, mic};
    }
};

// The server goes away mid-meeting and comes back: both sources are open again as soon as it
// answers (not at the next cut, 30 s later), and speech played after that reaches the piece,
// where it was said.
TEST(PulseCapture, SpeechAfterTheServerComesBackReachesThePiece) {
    if (std::system("command -v pulseaudio >/dev/null && command -v espeak-ng >/dev/null && command -v paplay "
                    ">/dev/null") != 0)
        GTEST_SKIP() << "pulseaudio, espeak-ng and paplay are needed";
    PrivateServer server;
    ASSERT_FALSE(server.address.empty());
    const fs::path speech = server.dir / "speech.wav";
    ASSERT_EQ(std::system(
                  ("espeak-ng -v en-us -s 150 -w '" + speech.string() + "' 'The budget for the new office is approved'")
                      .c_str()),
              0);
    Capture capture(server.address);
    EXPECT_TRUE(capture.stats->system.load());
    EXPECT_TRUE(capture.stats->mic.load());

    server.stop();
    ASSERT_TRUE(wait_until([&] { return !capture.stats->system.load() && !capture.stats->mic.load(); }, 20s));
    ASSERT_TRUE(server.start());
    auto playing_spk = keep_playing(server, "spk", 12.0), playing_mic = keep_playing(server, "micsink", 12.0);
    ASSERT_TRUE(wait_until([&] { return capture.stats->system.load() && capture.stats->mic.load(); }, 20s))
        << "both sources open again once the server answers";
    const auto played_from = steady::now();
    EXPECT_EQ(server.run("paplay --latency-msec=20 --device=spk '" + speech.string() +
                         "' & paplay --latency-msec=20 --device=micsink '" + speech.string() + "'; wait"),
              0);
    const auto played_to = steady::now();
    capture.stop();
    ASSERT_LT(since(capture.started, played_to), 29.0) << "the test must end before the first cut";
    server.stop();  // ends the players

    auto [sys, mic] = capture.recording();
    const auto from = static_cast<std::size_t>(std::max(0.0, since(capture.started, played_from) - 0.1) * 16'000);
    const auto to = static_cast<std::size_t>((since(capture.started, played_to) + 0.1) * 16'000);
    for (const auto* samples : {&sys, &mic}) {
        SCOPED_TRACE(samples == &sys ? "computer sound" : "microphone");
        EXPECT_GT(samples->size(), from) << "the recording stops before the speech";
        EXPECT_GT(rms(*samples, from, to), 0.02) << "the speech, where it was played";
    }
}

// The default output device is switched to a new one (a headset plugged in) while nothing
// plays, and sound plays there a second later. Neither device delivers in step with the
// clock when idle: what the new one records must still sit at its own time, so the piece's
// computer sound ends where its last sample was recorded, just before the final cut, not
// seconds earlier.
TEST(PulseCapture, ComputerSoundKeepsItsTimesThroughADefaultSinkSwitch) {
    if (std::system("command -v pulseaudio >/dev/null && command -v paplay >/dev/null && command -v sox "
                    ">/dev/null") != 0)
        GTEST_SKIP() << "pulseaudio, paplay and sox are needed";
    PrivateServer server;
    ASSERT_FALSE(server.address.empty());
    const fs::path after = tone(server.dir, "after", 1.5);
    Capture capture(server.address);
    // Nothing plays yet: an idle device's monitor delivers in blocks of up to two seconds, so
    // at the switch up to two seconds of it have not arrived; they must not be closed up.
    std::this_thread::sleep_for(2500ms);

    // Plugged in now.
    ASSERT_EQ(server.run("pactl load-module module-null-sink sink_name=headset rate=48000 channels=2"), 0);
    ASSERT_EQ(server.run("pactl set-default-sink headset"), 0);
    ASSERT_TRUE(wait_until([&] { return recording_from(server, "headset"); }, 20s));
    std::this_thread::sleep_for(1s);
    const double play_asked = since(capture.started, steady::now());
    EXPECT_EQ(server.run("paplay --latency-msec=20 --device=headset '" + after.string() + "'"), 0);
    // The player returns once its sound has been played out.
    const double played_out = since(capture.started, steady::now());
    capture.stop();
    const double cut = since(capture.started, capture.clock->latest());
    server.stop();
    auto [sys, mic] = capture.recording();
    ASSERT_LT(cut, 29.0) << "one piece";

    // The last samples were recorded in the fragment before the cut (the final wait lets it
    // arrive), so the piece ends within a fragment before the cut; the times may be off by
    // 0.1 s more (the test sinks' own jitter), and nothing is placed after the cut.
    const double recorded = static_cast<double>(sys.size()) / 16'000;
    const double fragment = kPulseFragment.count() / 1000.0;
    EXPECT_GE(recorded, cut - fragment - 0.1) << "computer sound's times moved early; the cut was at " << cut << " s";
    EXPECT_LE(recorded, cut + 0.005) << "computer sound runs past the cut at " << cut << " s";
    EXPECT_GT(rms(sys, sys.size() - 16'000, sys.size() - 4'000), 0.05) << "the new device's tone";

    // The tone itself sits where it was played: no more than 0.1 s before the player was asked
    // for it, and no more than 0.1 s after its 1.5 s ended when the player returned.
    std::size_t onset = 0;
    while (onset < sys.size() && std::fabs(sys[onset]) < 0.1f) ++onset;
    ASSERT_LT(onset, sys.size()) << "no tone";
    const double at = static_cast<double>(onset) / 16'000;
    EXPECT_GE(at, play_asked - 0.1) << "the tone was placed early; asked for at " << play_asked << " s";
    EXPECT_LE(at, played_out - 1.5 + 0.1) << "the tone was placed late; played out at " << played_out << " s";
}

}  // namespace
}  // namespace kf::notes
