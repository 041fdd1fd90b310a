#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <thread>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "notes/capture.h"
#include "notes/notes_state.h"

namespace kf::notes {
namespace {

using namespace std::chrono_literals;

// ---- format callbacks -------------------------------------------------------------

TEST(CaptureCallbacks, ConvertAndMixDownEachFormat) {
    struct Case {
        const char* name;
        std::function<void(SampleBuffer&)> deliver;
        std::vector<float> want;
    };
    const float m16 = -1.0f / 65536.0f;  // -2^-16
    std::vector<Case> cases = {
        {"i16 stereo extremes",
         [](SampleBuffer& b) {
             std::int16_t d[] = {32767, -32768, 32767, -32768};
             capture_callback_i16(b, 2, d, 4);
         },
         {m16, m16}},
        {"i16 mono sample for sample",
         [](SampleBuffer& b) {
             std::int16_t d[] = {16384, -8192, 0};
             capture_callback_i16(b, 1, d, 3);
         },
         {0.5f, -0.25f, 0.0f}},
        {"u8 silence",
         [](SampleBuffer& b) {
             std::uint8_t d[] = {128, 128, 128, 128};
             capture_callback_u8(b, 2, d, 4);
         },
         {0.0f, 0.0f}},
        {"u8 full scale",
         [](SampleBuffer& b) {
             std::uint8_t d[] = {0, 255};
             capture_callback_u8(b, 1, d, 2);
         },
         {-1.0f, 127.0f / 128.0f}},
        {"i8",
         [](SampleBuffer& b) {
             std::int8_t d[] = {-128, 64};
             capture_callback_i8(b, 1, d, 2);
         },
         {-1.0f, 0.5f}},
        {"u16",
         [](SampleBuffer& b) {
             std::uint16_t d[] = {0, 32768, 49152};
             capture_callback_u16(b, 1, d, 3);
         },
         {-1.0f, 0.0f, 0.5f}},
        {"i32",
         [](SampleBuffer& b) {
             std::int32_t d[] = {std::numeric_limits<std::int32_t>::min(), 1 << 30};
             capture_callback_i32(b, 1, d, 2);
         },
         {-1.0f, 0.5f}},
        {"f32 three channels",
         [](SampleBuffer& b) {
             float d[] = {0.3f, 0.6f, 0.9f};
             capture_callback_f32(b, 3, d, 3);
         },
         {(0.3f + 0.6f + 0.9f) / 3.0f}},
        {"f64 narrowed",
         [](SampleBuffer& b) {
             double d[] = {0.25, -0.75};
             capture_callback_f64(b, 2, d, 2);
         },
         {-0.25f}},
        {"short last frame averages what it has",
         [](SampleBuffer& b) {
             float d[] = {0.2f, 0.4f, 0.8f};
             capture_callback_f32(b, 2, d, 3);
         },
         {0.3f, 0.8f}},
        {"zero channels counts as one",
         [](SampleBuffer& b) {
             float d[] = {0.1f, 0.2f};
             capture_callback_f32(b, 0, d, 2);
         },
         {0.1f, 0.2f}},
    };
    for (auto& c : cases) {
        SampleBuffer buf;
        c.deliver(buf);
        ASSERT_EQ(buf.samples.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < c.want.size(); ++i)
            EXPECT_FLOAT_EQ(buf.samples[i], c.want[i]) << c.name << " #" << i;
    }
}

TEST(CaptureCallbacks, CapIsCheckedOncePerDelivery) {
    SampleBuffer buf;
    buf.samples.assign(MAX_CAPTURE_SAMPLES, 0.0f);  // at the cap, not past it
    std::vector<float> d(10, 0.5f);
    capture_callback_f32(buf, 1, d.data(), d.size());
    EXPECT_EQ(buf.samples.size(), MAX_CAPTURE_SAMPLES + 10);  // appended in full, carried past the cap
    capture_callback_f32(buf, 1, d.data(), d.size());
    EXPECT_EQ(buf.samples.size(), MAX_CAPTURE_SAMPLES + 10);  // past the cap: dropped whole
    auto taken = buf.take();
    EXPECT_EQ(taken.size(), MAX_CAPTURE_SAMPLES + 10);
    capture_callback_f32(buf, 1, d.data(), d.size());
    EXPECT_EQ(buf.samples.size(), 10u);  // a cut empties it and deliveries are kept again
}

TEST(CaptureCallbacks, DispatchByFormatRefusesFormatsItCannotRead) {
    struct Case {
        SampleFormat format;
        bool readable;
        std::vector<unsigned char> bytes;  // one mono sample, native endian
        float want;
    };
    auto bytes_of = [](auto v) {
        std::vector<unsigned char> b(sizeof(v));
        std::memcpy(b.data(), &v, sizeof(v));
        return b;
    };
    std::vector<Case> cases = {
        {SampleFormat::I8, true, bytes_of(std::int8_t{64}), 0.5f},
        {SampleFormat::I16, true, bytes_of(std::int16_t{-16384}), -0.5f},
        {SampleFormat::I32, true, bytes_of(std::int32_t{1 << 29}), 0.25f},
        {SampleFormat::U8, true, bytes_of(std::uint8_t{192}), 0.5f},
        {SampleFormat::U16, true, bytes_of(std::uint16_t{16384}), -0.5f},
        {SampleFormat::F32, true, bytes_of(0.125f), 0.125f},
        {SampleFormat::F64, true, bytes_of(-0.125), -0.125f},
        {SampleFormat::I24, false, {}, 0},
        {SampleFormat::I64, false, {}, 0},
        {SampleFormat::U24, false, {}, 0},
        {SampleFormat::U32, false, {}, 0},
        {SampleFormat::U64, false, {}, 0},
        {SampleFormat::Dsd, false, {}, 0},
    };
    for (auto& c : cases) {
        auto buf = std::make_shared<SampleBuffer>();
        auto cb = make_data_callback(c.format, buf, 1);
        ASSERT_EQ(cb.has_value(), c.readable) << static_cast<int>(c.format);
        if (!cb) continue;
        (*cb)(c.bytes.data(), c.bytes.size());
        // A misaligned delivery reads the same.
        std::vector<unsigned char> shifted(c.bytes.size() + 1);
        std::memcpy(shifted.data() + 1, c.bytes.data(), c.bytes.size());
        (*cb)(shifted.data() + 1, c.bytes.size());
        ASSERT_EQ(buf->samples.size(), 2u);
        EXPECT_FLOAT_EQ(buf->samples[0], c.want);
        EXPECT_FLOAT_EQ(buf->samples[1], c.want);
    }
}

TEST(CaptureCallbacks, CutRule) {
    EXPECT_FALSE(cut_due(false, 29'999ms));
    EXPECT_TRUE(cut_due(false, 30'000ms));
    EXPECT_TRUE(cut_due(true, 0ms));
}

// ---- the capture thread on a fake sound system -------------------------------------

class FakeStream;

// A virtual clock starts at the steady clock's epoch, so 0 is a time a stream can tell.
constexpr std::chrono::steady_clock::rep kNotTold = std::numeric_limits<std::chrono::steady_clock::rep>::min();

class FakeBackend : public CaptureBackend {
public:
    struct Opened {
        RawDataCallback on_data;
        StreamErrorCallback on_error;
        std::shared_ptr<std::atomic<bool>> alive;
        std::shared_ptr<std::atomic<bool>> changed;
        std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> first;  // kNotTold until a delivery tells
        std::shared_ptr<std::function<void()>> notify;                       // set when the stream announces changes
    };

    // Whether the streams opened from now on announce device changes, as the real ones do.
    bool announces = false;

    // Configurations answered by successive opens of a source; the last one repeats.
    // A config with rate 0 means "no such device".
    std::map<CaptureSource, std::deque<DeviceConfig>> configs;

    Result<DeviceConfig> default_config(CaptureSource s) override {
        std::lock_guard lk(mu);
        ++asked[s];
        auto& q = configs[s];
        if (q.empty()) return kf::fail("no device");
        DeviceConfig c = q.front();
        if (q.size() > 1) q.pop_front();
        if (c.rate == 0) return kf::fail("no device");
        return c;
    }

    Result<std::unique_ptr<CaptureStream>> start_stream(CaptureSource s, const DeviceConfig&, RawDataCallback on_data,
                                                        StreamErrorCallback on_error) override;

    // Delivers to the newest open stream of `s`.
    void deliver(CaptureSource s, const std::vector<float>& interleaved) {
        Opened o;
        {
            std::lock_guard lk(mu);
            o = streams[s].back();
        }
        o.on_data(interleaved.data(), interleaved.size() * sizeof(float));
    }
    // The same from a stream that tells when its first sample was recorded.
    void deliver_recorded_at(CaptureSource s, std::chrono::steady_clock::time_point first,
                             const std::vector<float>& interleaved) {
        {
            std::lock_guard lk(mu);
            streams[s].back().first->store(first.time_since_epoch().count());
        }
        deliver(s, interleaved);
    }
    // The system's default device for `s` changes away from the newest stream's.
    void switch_default(CaptureSource s) {
        std::shared_ptr<std::function<void()>> notify;
        {
            std::lock_guard lk(mu);
            streams[s].back().changed->store(true);
            notify = streams[s].back().notify;
        }
        if (notify && *notify) (*notify)();
    }
    void fail(CaptureSource s) {
        Opened o;
        {
            std::lock_guard lk(mu);
            o = streams[s].back();
        }
        o.on_error();
    }
    std::size_t opens(CaptureSource s) {
        std::lock_guard lk(mu);
        return streams[s].size();
    }
    bool alive(CaptureSource s, std::size_t i) {
        std::lock_guard lk(mu);
        return streams[s].at(i).alive->load();
    }

    std::mutex mu;
    std::map<CaptureSource, std::vector<Opened>> streams;
    std::map<CaptureSource, int> asked;
};

class FakeStream : public CaptureStream {
public:
    FakeStream(std::shared_ptr<std::atomic<bool>> alive, std::shared_ptr<std::atomic<bool>> changed,
               std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> first,
               std::shared_ptr<std::function<void()>> notify)
        : alive_(std::move(alive)),
          changed_(std::move(changed)),
          first_(std::move(first)),
          notify_(std::move(notify)) {}
    ~FakeStream() override { alive_->store(false); }
    bool default_device_changed() override { return changed_->exchange(false); }
    bool wake_on_device_change(const std::function<void()>& notify) override {
        if (!notify_) return false;
        *notify_ = notify;
        return true;
    }
    std::optional<std::chrono::steady_clock::time_point> first_sample_time() const override {
        const auto t = first_->load();
        if (t == kNotTold) return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
    }

private:
    std::shared_ptr<std::atomic<bool>> alive_;
    std::shared_ptr<std::atomic<bool>> changed_;
    std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> first_;
    std::shared_ptr<std::function<void()>> notify_;
};

Result<std::unique_ptr<CaptureStream>> FakeBackend::start_stream(CaptureSource s, const DeviceConfig&,
                                                                 RawDataCallback on_data,
                                                                 StreamErrorCallback on_error) {
    std::lock_guard lk(mu);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto changed = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(kNotTold);
    auto notify = announces ? std::make_shared<std::function<void()>>() : nullptr;
    streams[s].push_back(Opened{std::move(on_data), std::move(on_error), alive, changed, first, notify});
    return std::unique_ptr<CaptureStream>(std::make_unique<FakeStream>(alive, changed, first, notify));
}

DeviceConfig f32(std::uint32_t channels, std::uint32_t rate) {
    return DeviceConfig{"", SampleFormat::F32, channels, rate};
}

struct Harness {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<PieceQueue> pieces = std::make_shared<PieceQueue>();
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingStats> stats = std::make_shared<RecordingStats>();
    std::shared_ptr<WakeSignal> wake;  // given to the thread when set before start()
    std::promise<std::optional<std::string>> ready_promise;
    std::future<std::optional<std::string>> ready = ready_promise.get_future();
    std::thread thread;

    Harness() { clock->hold(true); }
    ~Harness() {
        stopping->store(true);
        if (wake) wake->notify();
        clock->hold(false);
        if (thread.joinable()) thread.join();
    }

    void start() {
        CaptureThreadArgs a;
        a.backend = backend;
        a.clock = clock;
        a.pieces = pieces;
        a.ready = [this](std::optional<std::string> r) { ready_promise.set_value(std::move(r)); };
        a.stopping = stopping;
        a.stats = stats;
        a.wake = wake;
        thread = std::thread(notes_capture_thread, std::move(a));
    }
    // Lets the thread take `n` polls of 200 ms.
    void polls(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(clock->wait_until_waiting(1));
            clock->advance(kCapturePoll);
        }
    }
    // The thread sees the stop when it wakes from the wait it is in, not while it is still
    // acting on the last poll.
    void stop() {
        ASSERT_TRUE(clock->wait_until_waiting(1));
        stopping->store(true);
        clock->advance(kCapturePoll);
    }
    // Lets the thread take up to `limit` polls until `done` holds. The clock counts no wait that
    // an advance has ended, so a thread waiting again has acted on everything its last poll saw.
    bool polls_until(const std::function<bool()>& done, int limit = 100) {
        for (int i = 0;; ++i) {
            if (!clock->wait_until_waiting(1)) return false;
            if (done()) return true;
            if (i == limit) return false;
            clock->advance(kCapturePoll);
        }
    }
    AudioPiece next() {
        auto p = pieces->pop(5000ms);
        EXPECT_TRUE(p.has_value());
        return p ? std::move(*p) : AudioPiece{};
    }
    void join() {
        clock->hold(false);
        thread.join();
    }
};

TEST(CaptureThread, CutsEveryThirtySecondsAndOnStop) {
    Harness h;
    h.backend->configs[CaptureSource::Mic] = {f32(2, 48'000)};
    h.backend->configs[CaptureSource::System] = {f32(1, 16'000)};
    h.start();
    ASSERT_EQ(h.ready.get(), std::nullopt);
    EXPECT_TRUE(h.stats->mic.load());
    EXPECT_TRUE(h.stats->system.load());

    h.backend->deliver(CaptureSource::Mic, std::vector<float>(2 * 4800, 0.25f));  // 0.1 s stereo
    h.backend->deliver(CaptureSource::System, std::vector<float>(1600, -0.5f));
    h.polls(149);  // 29.8 s: not yet more than 29 whole seconds
    EXPECT_EQ(h.pieces->size(), 0u);
    h.polls(1);  // 30.0 s
    AudioPiece p0 = h.next();
    EXPECT_EQ(p0.index, 0u);
    EXPECT_EQ(p0.offset_ms, 0u);
    EXPECT_FALSE(p0.last);
    ASSERT_EQ(p0.mic.size(), 1600u);
    EXPECT_FLOAT_EQ(p0.mic.front(), 0.25f);
    ASSERT_EQ(p0.system.size(), 1600u);
    EXPECT_FLOAT_EQ(p0.system.back(), -0.5f);

    h.backend->deliver(CaptureSource::Mic, std::vector<float>(2 * 480, 0.1f));
    h.polls(3);
    h.stop();
    AudioPiece p1 = h.next();
    EXPECT_EQ(p1.index, 1u);
    EXPECT_EQ(p1.offset_ms, 30'000u);
    EXPECT_TRUE(p1.last);
    EXPECT_EQ(p1.mic.size(), 160u);
    EXPECT_TRUE(p1.system.empty());  // open, but nothing arrived
    h.join();
    EXPECT_TRUE(h.pieces->sender_closed());
    EXPECT_FALSE(h.backend->alive(CaptureSource::Mic, 0));
    EXPECT_FALSE(h.backend->alive(CaptureSource::System, 0));
}

TEST(CaptureThread, StopRightAfterStartGivesOneShortFinalPiece) {
    Harness h;
    h.backend->configs[CaptureSource::Mic] = {f32(1, 16'000)};
    h.backend->configs[CaptureSource::System] = {f32(1, 16'000)};
    h.start();
    ASSERT_EQ(h.ready.get(), std::nullopt);
    h.backend->deliver(CaptureSource::Mic, std::vector<float>(100, 0.2f));
    h.stop();
    AudioPiece p = h.next();
    EXPECT_EQ(p.index, 0u);
    EXPECT_EQ(p.offset_ms, 0u);
    EXPECT_TRUE(p.last);
    EXPECT_EQ(p.mic.size(), 100u);
    h.join();
    EXPECT_EQ(h.pieces->pop(10ms), std::nullopt);
}

TEST(CaptureThread, NeitherSourceOpensReportsTheSentenceAndSendsNothing) {
    Harness h;
    h.backend->configs[CaptureSource::Mic] = {DeviceConfig{"", SampleFormat::I24, 2, 48'000}};
    h.backend->configs[CaptureSource::System] = {DeviceConfig{}};  // no output device
    h.start();
    EXPECT_EQ(h.ready.get(), std::string(kCaptureOpenFailed));
    h.join();
    EXPECT_FALSE(h.stats->mic.load());
    EXPECT_FALSE(h.stats->system.load());
    EXPECT_TRUE(h.pieces->sender_closed());
    EXPECT_EQ(h.pieces->size(), 0u);
}

TEST(CaptureThread, A24BitMicIsRefusedAndRetriedAtEveryPollWhileSystemSoundRuns) {
    Harness h;
    h.backend->configs[CaptureSource::Mic] = {DeviceConfig{"", SampleFormat::I24, 2, 48'000},
                                              DeviceConfig{"", SampleFormat::I24, 2, 48'000}, f32(1, 16'000)};
    h.backend->configs[CaptureSource::System] = {f32(1, 16'000)};
    h.start();
    ASSERT_EQ(h.ready.get(), std::nullopt);
    EXPECT_FALSE(h.stats->mic.load());
    EXPECT_TRUE(h.stats->system.load());
    h.backend->deliver(CaptureSource::System, std::vector<float>(320, 0.1f));
    // Tried again at the polls that follow, long before the cut: the third try finds a device
    // it can read, and an open source is not asked again.
    ASSERT_TRUE(h.polls_until([&] { return h.stats->mic.load(); }, 10));
    EXPECT_EQ(h.backend->opens(CaptureSource::Mic), 1u);
    h.polls(3);
    ASSERT_TRUE(h.clock->wait_until_waiting(1));
    {
        std::lock_guard lk(h.backend->mu);
        EXPECT_EQ(h.backend->asked[CaptureSource::Mic], 3);
    }
    h.backend->deliver(CaptureSource::Mic, std::vector<float>(160, 0.4f));
    h.stop();
    AudioPiece p0 = h.next();
    EXPECT_EQ(p0.mic.size(), 160u);
    EXPECT_EQ(p0.system.size(), 320u);
}

TEST(CaptureThread, AFailedSourceReopensAtTheNextPollAndItsOldSamplesKeepTheirRate) {
    Harness h;
    h.backend->configs[CaptureSource::Mic] = {f32(1, 48'000), f32(1, 16'000)};
    h.backend->configs[CaptureSource::System] = {f32(1, 16'000)};
    h.start();
    ASSERT_EQ(h.ready.get(), std::nullopt);
    h.backend->deliver(CaptureSource::Mic, std::vector<float>(4800, 0.3f));  // 0.1 s at 48 kHz
    h.backend->fail(CaptureSource::Mic);
    // Reopened at the next poll, not at the cut 30 s later: what is said meanwhile is kept.
    ASSERT_TRUE(h.polls_until([&] { return h.backend->opens(CaptureSource::Mic) == 2; }, 3));
    ASSERT_TRUE(h.clock->wait_until_waiting(1));
    EXPECT_FALSE(h.backend->alive(CaptureSource::Mic, 0));
    EXPECT_TRUE(h.backend->alive(CaptureSource::Mic, 1));
    EXPECT_TRUE(h.stats->mic.load());

    // The new stream's samples arrive at its own rate and follow the old ones in the piece.
    h.backend->deliver(CaptureSource::Mic, std::vector<float>(800, 0.2f));
    h.stop();
    AudioPiece p0 = h.next();
    ASSERT_EQ(p0.mic.size(), 1600u + 800u);  // 0.1 s resampled at the old stream's 48 kHz, then 0.05 s
    EXPECT_FLOAT_EQ(p0.mic[0], 0.3f);
    EXPECT_FLOAT_EQ(p0.mic[1599], 0.3f);
    EXPECT_FLOAT_EQ(p0.mic[1600], 0.2f);
    EXPECT_TRUE(p0.last);
}

// A stream that starts late (a new device that was idle, a server coming back) is placed at
// the time its first sample was recorded, with silence before it, so the times of what it
// records stay right; a stream that started before the capture did is not moved. A stream
// that delivered ahead of the clock is cut short at the clock, and the next one is still
// placed at its own time: measured from where the piece's samples end, not from where the
// old stream's would have ended by its own clock.
TEST(CaptureThread, ALateStreamIsPlacedAtItsOwnTime) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    enum class Change { Switch, Failure };
    struct Case {
        const char* name;
        Change change;
        milliseconds first_of_old;  // after the capture start
        milliseconds first_of_new;
        std::size_t old_samples;                          // at 16 kHz: the old stream's one delivery
        std::size_t silence_before_old, silence_between;  // samples at 16 kHz
    };
    const std::vector<Case> cases = {
        {"a switch to a device that starts 1.7 s late", Change::Switch, 0ms, 2200ms, 8'000, 0, 1700 * 16},
        {"a server back after 2.5 s", Change::Failure, 0ms, 3000ms, 8'000, 0, 2500 * 16},
        {"a first stream that starts 0.25 s late", Change::Switch, 250ms, 750ms, 8'000, 250 * 16, 0},
        {"a first stream that started before the capture", Change::Switch, -100ms, 400ms, 8'000, 0, 0},
        // 1.2 s from 1.0 s on, all there at the switch at 1.8 s: the old stream ends at 1.8 s
        // in the piece, and the new one's first sample still sits at 3.0 s.
        {"a switch away from a device that delivered ahead", Change::Switch, 1000ms, 3000ms, 1200 * 16, 600 * 16,
         1200 * 16},
    };
    // Each stream's samples are delivered once the clock has passed their end, as a sound
    // system does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.backend->configs[CaptureSource::Mic] = {f32(1, 16'000)};
        h.backend->configs[CaptureSource::System] = {f32(2, 48'000), f32(1, 16'000)};
        const auto start = h.clock->now();  // held: the capture start
        h.start();
        ASSERT_EQ(h.ready.get(), std::nullopt);
        while (h.clock->now() < start + c.first_of_old + 500ms) h.polls(1);
        ASSERT_TRUE(h.clock->wait_until_waiting(1));
        h.backend->deliver_recorded_at(CaptureSource::System, start + c.first_of_old,
                                       std::vector<float>(2 * 3 * c.old_samples, 0.5f));  // stereo, 48 kHz
        if (c.change == Change::Switch) {
            h.backend->switch_default(CaptureSource::System);
        } else {
            h.backend->fail(CaptureSource::System);
        }
        ASSERT_TRUE(h.polls_until([&] { return h.backend->opens(CaptureSource::System) == 2; }, 3));
        // The new stream's samples arrive when they were recorded, not before.
        while (h.clock->now() < start + c.first_of_new + 500ms) h.polls(1);
        ASSERT_TRUE(h.clock->wait_until_waiting(1));
        h.backend->deliver_recorded_at(CaptureSource::System, start + c.first_of_new,
                                       std::vector<float>(8'000, -0.25f));  // 0.5 s mono, 16 kHz
        h.stop();
        AudioPiece p0 = h.next();
        const std::size_t old_at = c.silence_before_old, new_at = old_at + c.old_samples + c.silence_between;
        ASSERT_EQ(p0.system.size(), new_at + 8'000);
        for (std::size_t i = 0; i < old_at; ++i) ASSERT_EQ(p0.system[i], 0.0f) << i;
        EXPECT_FLOAT_EQ(p0.system[old_at], 0.5f);
        EXPECT_FLOAT_EQ(p0.system[old_at + c.old_samples - 1], 0.5f);
        for (std::size_t i = old_at + c.old_samples; i < new_at; ++i) ASSERT_EQ(p0.system[i], 0.0f) << i;
        EXPECT_FLOAT_EQ(p0.system[new_at], -0.25f);
        EXPECT_FLOAT_EQ(p0.system.back(), -0.25f);
    }
}

// The new stream's first sample comes after the cut: the next piece starts at the cut, and
// the silence before that sample is measured from there.
TEST(CaptureThread, AStreamThatStartsAfterTheCutIsPlacedInTheNextPiece) {
    Harness h;
    h.backend->configs[CaptureSource::Mic] = {f32(1, 16'000), f32(1, 16'000)};
    h.backend->configs[CaptureSource::System] = {f32(1, 16'000)};
    const auto start = h.clock->now();
    h.start();
    ASSERT_EQ(h.ready.get(), std::nullopt);
    h.backend->deliver_recorded_at(CaptureSource::Mic, start, std::vector<float>(16'000, 0.5f));
    h.backend->fail(CaptureSource::Mic);
    ASSERT_TRUE(h.polls_until([&] { return h.backend->opens(CaptureSource::Mic) == 2; }, 3));
    ASSERT_TRUE(h.polls_until([&] { return h.pieces->size() == 1; }, 200));
    AudioPiece p0 = h.next();
    EXPECT_EQ(p0.mic.size(), 16'000u);
    ASSERT_TRUE(h.clock->wait_until_waiting(1));
    const auto cut = h.clock->now();  // held since the poll that cut
    while (h.clock->now() < cut + 1'100ms) h.polls(1);
    ASSERT_TRUE(h.clock->wait_until_waiting(1));
    h.backend->deliver_recorded_at(CaptureSource::Mic, cut + std::chrono::milliseconds(1'000),
                                   std::vector<float>(1'600, -0.5f));
    h.stop();
    AudioPiece p1 = h.next();
    EXPECT_EQ(p1.offset_ms, static_cast<std::uint64_t>((cut - start) / std::chrono::milliseconds(1)));
    ASSERT_EQ(p1.mic.size(), 16'000u + 1'600u);
    EXPECT_EQ(p1.mic[15'999], 0.0f);
    EXPECT_FLOAT_EQ(p1.mic[16'000], -0.5f);
}

TEST(CaptureThread, BothSourcesLostStillSendAPieceWithWhatTheyRecordedBefore) {
    Harness h;
    h.backend->configs[CaptureSource::Mic] = {f32(1, 48'000), DeviceConfig{}};
    h.backend->configs[CaptureSource::System] = {f32(1, 16'000), DeviceConfig{}};
    h.start();
    ASSERT_EQ(h.ready.get(), std::nullopt);
    h.backend->deliver(CaptureSource::Mic, std::vector<float>(4800, 0.2f));  // 0.1 s at 48 kHz
    h.backend->fail(CaptureSource::Mic);
    h.backend->fail(CaptureSource::System);
    h.polls(150);
    AudioPiece p0 = h.next();
    ASSERT_EQ(p0.mic.size(), 1600u);  // kept, at the rate it was recorded at
    EXPECT_FLOAT_EQ(p0.mic.front(), 0.2f);
    EXPECT_TRUE(p0.system.empty());  // nothing arrived before it failed
    EXPECT_FALSE(h.stats->mic.load());
    EXPECT_FALSE(h.stats->system.load());
    EXPECT_FALSE(h.backend->alive(CaptureSource::Mic, 0));
    // Closed from now on: the next piece has nothing of it.
    h.polls(150);
    AudioPiece p1 = h.next();
    EXPECT_TRUE(p1.mic.empty());
}

// The system's default output device changes mid-piece (a headset plugged in): computer sound
// moves to the new device at the next poll, not at the cut, and the piece holds both
// devices' samples in order, each resampled at its own rate.
TEST(CaptureThread, ComputerSoundFollowsTheDefaultOutputDevice) {
    struct Case {
        const char* name;
        std::deque<DeviceConfig> configs;  // for the successive opens of computer sound
        std::size_t opens_after_switch;    // streams opened right after the switch was seen
        std::size_t want;                  // samples of the first piece
        bool on_new_device;                // the piece ends with the new device's samples
    };
    const std::vector<Case> cases = {
        {"the new device opens", {f32(2, 48'000), f32(1, 16'000)}, 2, 1600 + 800, true},
        // The new default cannot be opened: the old stream keeps recording until the cut,
        // which treats it as failed and tries again.
        {"the new device cannot be opened", {f32(2, 48'000), DeviceConfig{}, f32(1, 16'000)}, 1, 1600 + 1600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.backend->configs[CaptureSource::Mic] = {f32(1, 16'000)};
        h.backend->configs[CaptureSource::System] = c.configs;
        h.start();
        ASSERT_EQ(h.ready.get(), std::nullopt);
        h.backend->deliver(CaptureSource::System, std::vector<float>(2 * 4800, 0.5f));  // 0.1 s stereo, 48 kHz
        h.backend->switch_default(CaptureSource::System);
        h.polls(1);
        // The poll has acted once the new device was asked for (and, when it opened, the old
        // stream closed).
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lk(h.backend->mu);
                if (h.backend->asked[CaptureSource::System] == 2) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        for (int i = 0; i < 500 && c.opens_after_switch == 2 && h.backend->alive(CaptureSource::System, 0); ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(h.backend->opens(CaptureSource::System), c.opens_after_switch);
        EXPECT_EQ(h.backend->alive(CaptureSource::System, 0), c.opens_after_switch == 1);
        EXPECT_TRUE(h.stats->system.load());
        if (c.on_new_device) {
            h.backend->deliver(CaptureSource::System, std::vector<float>(800, -0.25f));  // 16 kHz mono
        } else {
            h.backend->deliver(CaptureSource::System, std::vector<float>(2 * 4800, 0.5f));
        }
        h.polls(149);
        AudioPiece p0 = h.next();
        ASSERT_EQ(p0.system.size(), c.want);
        EXPECT_FLOAT_EQ(p0.system.front(), 0.5f);
        EXPECT_FLOAT_EQ(p0.system.back(), c.on_new_device ? -0.25f : 0.5f);
        EXPECT_EQ(p0.mic.size(), 0u);
        EXPECT_TRUE(h.stats->system.load());
        EXPECT_EQ(h.backend->opens(CaptureSource::System), 2u);
        EXPECT_TRUE(h.backend->alive(CaptureSource::System, 1));
    }
}

// Whether every page of `n` floats from `p` is in memory (already written once); true where
// the system cannot tell.
bool resident(const float* p, std::size_t n) {
#ifdef __linux__
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(p + n);
    std::vector<unsigned char> pages((to - from + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(from), to - from, pages.data()) != 0) return false;
    return std::all_of(pages.begin(), pages.end(), [](unsigned char v) { return (v & 1) != 0; });
#else
    (void)p;
    (void)n;
    return true;
#endif
}

// A stream's buffer has room for a whole piece before its first delivery, and keeps it from
// cut to cut, written once already: the sound system's threads never copy a growing piece
// into fresh memory, nor fault pages in while they deliver. A
// device that cannot be read takes no room.
TEST(CaptureThread, BuffersHoldAWholePieceFromTheStartAndAfterEachCut) {
    struct Case {
        const char* name;
        DeviceConfig config;
        std::size_t room;  // samples
    };
    const std::vector<Case> cases = {
        {"48 kHz stereo", f32(2, 48'000), 48'000u * 31},
        {"16 kHz mono", f32(1, 16'000), 16'000u * 31},
        {"384 kHz, held to the cap", f32(1, 384'000), MAX_CAPTURE_SAMPLES},
        {"24-bit, refused", DeviceConfig{"", SampleFormat::I24, 2, 48'000}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.configs[CaptureSource::Mic] = {c.config};
        auto buf = std::make_shared<SampleBuffer>();
        auto opened = open_capture_stream(backend, CaptureSource::Mic, buf, std::make_shared<ErrorFlag>(false));
        EXPECT_EQ(opened.ok(), c.room != 0);
        EXPECT_GE(buf->samples.capacity(), c.room);
        if (c.room == 0) {
            EXPECT_EQ(buf->samples.capacity(), 0u);
            continue;
        }
        EXPECT_TRUE(resident(buf->samples.data(), buf->samples.capacity())) << "the room was not written before";
        const float* storage = buf->samples.data();
        backend.deliver(CaptureSource::Mic, std::vector<float>(c.config.channels * c.config.rate, 0.25f));
        EXPECT_EQ(buf->samples.data(), storage) << "the first second moved the buffer";
        std::vector<float> taken;
        buf->take_into(taken);
        EXPECT_EQ(taken.size(), c.config.rate);
        EXPECT_GE(buf->samples.capacity(), c.room) << "after the cut";
        buf->take_into(taken);
        EXPECT_GE(buf->samples.capacity(), c.room) << "after the next cut";
        EXPECT_TRUE(resident(buf->samples.data(), buf->samples.capacity())) << "after the next cut";
    }
}

// Waits in real time (up to 5 s) until `done` holds.
bool soon(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// Every wake-up of the thread costs about as much as a delivery, so while both sources record
// on streams that announce errors and device changes, the thread sleeps until the next cut; a
// stop, a stream error or a device change wakes it at once, with no time passing. While a
// source is closed (tried again at every poll), when a stream cannot announce, or when nobody
// can wake it, it looks every poll.
TEST(CaptureThread, SleepsUntilTheCutWhileAllIsWellAndWakesForWhatHappens) {
    enum class Event { None, Stop, ErrorDeviceBack, ErrorDeviceGone, Switch };
    struct Case {
        const char* name;
        bool give_wake, announces;
        Event event;
        Millis first_wait;
        Millis wait_after;  // the wait the thread goes into once it has acted
    };
    const Millis cut_wait = std::chrono::seconds(kCutAfterWholeSeconds + 1);
    const std::vector<Case> cases = {
        {"nothing happens", true, true, Event::None, cut_wait, cut_wait},
        {"a stop", true, true, Event::Stop, cut_wait, Millis(0)},
        {"a stream error, the device opens again", true, true, Event::ErrorDeviceBack, cut_wait, cut_wait},
        {"a stream error, the device gone", true, true, Event::ErrorDeviceGone, cut_wait, kCapturePoll},
        {"a switch of the default device", true, true, Event::Switch, cut_wait, cut_wait},
        {"streams that cannot announce", true, false, Event::None, kCapturePoll, kCapturePoll},
        {"nobody to wake the thread", false, true, Event::None, kCapturePoll, kCapturePoll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.give_wake) h.wake = std::make_shared<WakeSignal>();
        h.backend->announces = c.announces;
        h.backend->configs[CaptureSource::Mic] = {f32(1, 16'000)};
        h.backend->configs[CaptureSource::System] = {f32(1, 16'000)};
        if (c.event == Event::ErrorDeviceGone) h.backend->configs[CaptureSource::System].push_back(DeviceConfig{});
        h.start();
        ASSERT_EQ(h.ready.get(), std::nullopt);
        ASSERT_TRUE(h.clock->wait_until_waiting(1));
        EXPECT_EQ(h.clock->waits().back(), c.first_wait);
        const auto before = h.clock->now();
        h.backend->deliver(CaptureSource::System, std::vector<float>(1600, 0.5f));
        switch (c.event) {
            case Event::None: break;
            case Event::Stop:
                h.stopping->store(true);
                h.wake->notify();
                break;
            case Event::ErrorDeviceBack:
            case Event::ErrorDeviceGone: h.backend->fail(CaptureSource::System); break;
            case Event::Switch: h.backend->switch_default(CaptureSource::System); break;
        }
        switch (c.event) {
            case Event::None:
                h.clock->advance(c.first_wait);
                ASSERT_TRUE(soon([&] { return h.clock->waits().size() >= 2 && h.clock->wait_until_waiting(1, 0ms); }));
                EXPECT_EQ(h.clock->waits()[1], c.wait_after);
                break;
            case Event::Stop: {
                // The last piece comes without a moment of the thread's clock passing.
                AudioPiece last = h.next();
                EXPECT_TRUE(last.last);
                EXPECT_EQ(last.system.size(), 1600u);
                EXPECT_EQ(h.clock->now(), before);
                break;
            }
            case Event::ErrorDeviceBack:
            case Event::ErrorDeviceGone:
            case Event::Switch: {
                // Acted on at once: the device asked for again, and the thread waiting again.
                ASSERT_TRUE(soon([&] {
                    std::lock_guard lk(h.backend->mu);
                    return h.backend->asked[CaptureSource::System] == 2;
                }));
                ASSERT_TRUE(soon([&] { return h.clock->waits().size() >= 2 && h.clock->wait_until_waiting(1, 0ms); }));
                EXPECT_EQ(h.clock->now(), before);
                EXPECT_EQ(h.clock->waits().back(), c.wait_after);
                EXPECT_EQ(h.backend->opens(CaptureSource::System), c.event == Event::ErrorDeviceGone ? 1u : 2u);
                EXPECT_EQ(h.stats->system.load(), c.event != Event::ErrorDeviceGone);
                break;
            }
        }
        if (c.event == Event::Stop) continue;
        // Whatever happened, the piece keeps what was recorded before it.
        h.stopping->store(true);
        if (h.wake) h.wake->notify();
        h.clock->advance(kCapturePoll);
        std::vector<float> sys;
        for (;;) {
            auto p = h.pieces->pop(5000ms);
            ASSERT_TRUE(p.has_value()) << "no last piece";
            sys.insert(sys.end(), p->system.begin(), p->system.end());
            if (p->last) break;
        }
        ASSERT_GE(sys.size(), 1600u);
        EXPECT_FLOAT_EQ(sys.front(), 0.5f);
    }
}

TEST(CaptureThread, EndsWhenTheTranscriptionSideHasGone) {
    Harness h;
    h.backend->configs[CaptureSource::Mic] = {f32(1, 16'000)};
    h.backend->configs[CaptureSource::System] = {f32(1, 16'000)};
    h.start();
    ASSERT_EQ(h.ready.get(), std::nullopt);
    h.pieces->close_receiver();
    h.polls(150);
    h.join();  // returns only because the thread ended on its own
    EXPECT_FALSE(h.stopping->load());
    EXPECT_FALSE(h.backend->alive(CaptureSource::Mic, 0));
}

// ---- the piece queue ---------------------------------------------------------------

TEST(PieceQueue, BoundedButTheFinalPieceAlwaysGetsThrough) {
    PieceQueue q(2);
    auto piece = [](std::uint64_t i, bool last = false) {
        AudioPiece p;
        p.index = i;
        p.last = last;
        return p;
    };
    EXPECT_EQ(q.push(piece(0)), PieceQueue::Push::Queued);
    EXPECT_EQ(q.push(piece(1)), PieceQueue::Push::Queued);
    EXPECT_EQ(q.push(piece(2)), PieceQueue::Push::Skipped);
    EXPECT_EQ(q.push(piece(3, true)), PieceQueue::Push::Queued);
    EXPECT_EQ(q.skipped(), 1u);
    q.close_sender();
    std::vector<std::uint64_t> got;
    while (auto p = q.pop()) got.push_back(p->index);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 3}));
    q.close_receiver();
    EXPECT_EQ(q.push(piece(4)), PieceQueue::Push::Closed);
}

}  // namespace
}  // namespace kf::notes
