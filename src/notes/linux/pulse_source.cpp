/*
 * Records the microphone (the server's default source) or the computer's sound (the default sink's
 * monitor) through libpulse's threaded main loop. default_config connects a PulseConn, asks the
 * server for its defaults and the chosen device's sample spec, then parks that connection in
 * spare_ for its source. start_stream takes the spare back if it is still ready, or connects anew,
 * and hands it to a PulseStream that owns it and starts recording. Callbacks run on the loop
 * thread with its lock held. Other threads touch shared members only under that lock, except the
 * atomics changed_ and first_ns_.
 */
#include "notes/linux/pulse_source.h"

#include <atomic>
#include <limits>
#include <thread>

#include "notes/linux/pulse_library.h"
#include "notes/sentences.h"

namespace kf::notes {

// Linux has no one settings page to point at; the desktop's own sound settings are the place.
const char* const kCaptureOpenFailed = kCaptureOpenFailedOnLinux;

using steady = std::chrono::steady_clock;

namespace pulse_detail {

// One connection to the server with its own loop thread. Every member is touched only
// with the loop's lock held (or before start / after stop).
class PulseConn {
public:
    // The table is held by reference; load_pulse keeps it in a static, so it outlives every
    // connection.
    explicit PulseConn(const PulseApi& api) : api_(api) {}
    PulseConn(const PulseConn&) = delete;
    PulseConn& operator=(const PulseConn&) = delete;

    // Each step checks its own pointer, so a connect that failed halfway is still torn down. The
    // state callback is cleared before the disconnect, so the disconnect's state change cannot
    // reach on_context_state and on_lost on an object being destroyed.
    ~PulseConn() {
        if (ml_) api_.threaded_mainloop_stop(ml_);  // joins the loop thread: no callback runs after this
        if (ctx_) {
            api_.context_set_state_callback(ctx_, nullptr, nullptr);
            api_.context_disconnect(ctx_);
            api_.context_unref(ctx_);
        }
        if (ml_) api_.threaded_mainloop_free(ml_);
    }

    // Every early return leaves what was already created for the destructor.
    // PA_CONTEXT_NOAUTOSPAWN means no server is started when none runs. The wait stops on READY or
    // on any failed or terminated state. If the limit passes first, the sentence ends in "no
    // answer"; otherwise it carries the server's error text.
    Result<void> connect(const std::optional<std::string>& server, std::chrono::milliseconds limit) {
        ml_ = api_.threaded_mainloop_new();
        if (!ml_) return fail("Couldn't start the sound system's loop");
        pa_proplist* props = api_.proplist_new();
        api_.proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kelpford");
        api_.proplist_sets(props, PA_PROP_APPLICATION_ID, "com.kelpford.desktop");
        ctx_ = api_.context_new_with_proplist(api_.threaded_mainloop_get_api(ml_), "Kelpford", props);
        api_.proplist_free(props);
        if (!ctx_) return fail("Couldn't reach the sound system");
        // Set before context_connect, so no state change is missed.
        api_.context_set_state_callback(ctx_, &PulseConn::on_context_state, this);
        if (api_.context_connect(ctx_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(std::string("Couldn't reach the sound system: ") + api_.strerror(api_.context_errno(ctx_)));
        if (api_.threaded_mainloop_start(ml_) < 0) return fail("Couldn't start the sound system's loop");
        // The loop thread is running from here on, so the context's state is read only under its
        // lock.
        Lock lk(*this);
        deadline_ = steady::now() + limit;
        bool done = wait([&] {
            auto st = api_.context_get_state(ctx_);
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        });
        if (!done || api_.context_get_state(ctx_) != PA_CONTEXT_READY)
            return fail(std::string("Couldn't reach the sound system: ") +
                        (done ? api_.strerror(api_.context_errno(ctx_)) : "no answer"));
        return {};
    }

    // Only valid once ml_ exists, that is after connect got past threaded_mainloop_new. The unlock
    // in the destructor must run before the connection is freed.
    struct Lock {
        explicit Lock(PulseConn& c) : c(c) { c.api_.threaded_mainloop_lock(c.ml_); }
        ~Lock() { c.api_.threaded_mainloop_unlock(c.ml_); }
        PulseConn& c;
    };

    // With the lock held: waits until `pred` holds or the deadline passes. The loop thread
    // signals on every state change; the short sleeps cover the deadline.
    template <class Pred>
    bool wait(Pred pred) {
        // When pred already holds it returns true without reading the clock. Otherwise deadline_
        // must have been set by connect or extend_deadline: the default time point has already
        // passed, so the wait would fail at once. Unlocking lets the loop thread run callbacks
        // between checks.
        while (!pred()) {
            if (steady::now() >= deadline_) return false;
            api_.threaded_mainloop_unlock(ml_);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            api_.threaded_mainloop_lock(ml_);
        }
        return true;
    }

    // A null op means the request was never sent and counts as unanswered. On a timeout the
    // operation is cancelled, so its callback cannot write later into the caller's local
    // variables. The reference is dropped in both cases.
    bool wait_operation(pa_operation* op) {
        if (!op) return false;
        bool done = wait([&] { return api_.operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!done) api_.operation_cancel(op);
        api_.operation_unref(op);
        return done;
    }

    // Restarts the limit from now instead of adding to what is left.
    void extend_deadline(std::chrono::milliseconds limit) { deadline_ = steady::now() + limit; }
    pa_context* ctx() { return ctx_; }
    pa_threaded_mainloop* loop() { return ml_; }
    const PulseApi& api() const { return api_; }

    // Set once the connection is up: called from the loop thread when the server goes away.
    StreamErrorCallback on_lost;

private:
    // Runs on the loop thread with the lock held. A failed or terminated context calls on_lost,
    // which is empty until a stream has started.
    static void on_context_state(pa_context* c, void* u) {
        auto* self = static_cast<PulseConn*>(u);
        auto st = self->api_.context_get_state(c);
        if (!PA_CONTEXT_IS_GOOD(st) && self->on_lost) self->on_lost();
        self->api_.threaded_mainloop_signal(self->ml_, 0);
    }

    const PulseApi& api_;
    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    steady::time_point deadline_{};
};

}  // namespace pulse_detail

namespace {

using pulse_detail::load_pulse;
using pulse_detail::PulseApi;
using pulse_detail::PulseConn;

// Only native-endian 8-, 16- and 32-bit integers and float map one to one. Every 24-bit layout
// becomes I24, which to_pulse refuses. For example, on a little-endian machine PA_SAMPLE_S16BE
// gives Unknown, and default_config then records it as F32.
SampleFormat from_pulse(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_S16NE: return SampleFormat::I16;
        case PA_SAMPLE_S32NE: return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32NE: return SampleFormat::F32;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
        default: return SampleFormat::Unknown;
    }
}

// I24 and Unknown have no recording format here and give nullopt.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default: return std::nullopt;
    }
}

// Filled by an info callback. found stays false when no entry came back, or when a sink has no
// monitor.
struct DeviceInfo {
    bool found = false;
    std::string name;
    std::string output;  // for a monitor: its sink
    pa_sample_spec spec{};
};

// Null names from the server are stored as empty strings.
void note_device(DeviceInfo& d, bool found, const char* name, const char* output, const pa_sample_spec& spec) {
    d.found = found;
    d.name = name ? name : "";
    d.output = output ? output : "";
    d.spec = spec;
}

class PulseStream final : public CaptureStream {
public:
    // api_ is declared before conn_, so it is initialised from conn while conn still owns the
    // connection.
    PulseStream(std::unique_ptr<PulseConn> conn, RawDataCallback on_data, StreamErrorCallback on_error)
        : api_(conn->api()), conn_(std::move(conn)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

    // Under the loop lock, every callback that points at this object is cleared and the pending
    // server-info query cancelled before the stream is disconnected. The lock's scope ends before
    // conn_.reset(), because the connection's destructor stops and frees the loop the lock refers
    // to. If no stream was ever created, only the connection is dropped.
    ~PulseStream() override {
        if (stream_) {
            PulseConn::Lock lk(*conn_);
            conn_->on_lost = nullptr;
            api_.context_set_subscribe_callback(conn_->ctx(), nullptr, nullptr);
            on_change_ = nullptr;
            forget_info_query();
            api_.stream_set_read_callback(stream_, nullptr, nullptr);
            api_.stream_set_state_callback(stream_, nullptr, nullptr);
            api_.stream_disconnect(stream_);
            api_.stream_unref(stream_);
            stream_ = nullptr;
        }
        conn_.reset();
    }

    // exchange clears the flag, so each change is reported once to its reader.
    bool default_device_changed() override { return changed_.exchange(false); }

    // A microphone stream never reports a change; computer sound's does from the loop thread.
    bool wake_on_device_change(const std::function<void()>& notify) override {
        // A change that arrived before notify was set is passed on at once, so it is not lost.
        // notify runs with the loop's lock held, here and from on_server_info.
        PulseConn::Lock lk(*conn_);
        on_change_ = notify;
        if (changed_.load() && on_change_) on_change_();
        return true;
    }

    // Stays empty until note_first_sample has seen a delivery within the first second.
    std::optional<steady::time_point> first_sample_time() const override {
        const auto ns = first_ns_.load(std::memory_order_relaxed);
        if (ns == kUnknown) return std::nullopt;
        return steady::time_point(steady::duration(ns));
    }

    // Computer sound follows the default output device: a change of the server's default sink
    // away from `output_device` is reported through default_device_changed().
    Result<void> start(const std::string& device, const std::string& output_device, const pa_sample_spec& spec,
                       std::chrono::milliseconds fragment, std::chrono::milliseconds limit) {
        // Steps in order: create the stream, attach callbacks, connect to the device, then wait
        // with the lock held until it is ready or has failed. A failure before ready_ is set comes
        // back as the result, not through on_error.
        PulseConn::Lock lk(*conn_);
        frame_bytes_ = api_.frame_size(&spec);
        rate_ = spec.rate;
        stream_ = api_.stream_new(conn_->ctx(), "Meeting notes", &spec, nullptr);
        if (!stream_) return failure();
        api_.stream_set_state_callback(stream_, &PulseStream::on_state, this);
        api_.stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_buffer_attr attr;
        // The value -1 leaves the server to choose these buffer sizes.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // Example: 100 ms at 48000 Hz with two float channels is 4800 frames of 8 bytes, so 38400
        // bytes per wake-up.
        attr.fragsize = static_cast<std::uint32_t>(
            api_.usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &spec));
        // A vanished device must fail the stream (the next cut reopens on the new default),
        // not move it: a moved loopback stream could end up on a microphone.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (api_.stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(), &attr, flags) < 0)
            return failure();
        // The connect may have used up part of the limit, so the stream gets a full one.
        conn_->extend_deadline(limit);
        bool done = conn_->wait([&] {
            auto st = api_.stream_get_state(stream_);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        });
        // No answer in time gives the timeout sentence; a failed stream gives the server's error
        // text.
        if (!done || api_.stream_get_state(stream_) != PA_STREAM_READY) {
            return done ? failure() : fail("The sound device did not answer");
        }
        ready_ = true;
        // The lambda captures this. The destructor clears on_lost under the lock before anything
        // is freed.
        conn_->on_lost = [this] { raise(); };
        if (!output_device.empty()) {
            output_device_ = output_device;
            api_.context_set_subscribe_callback(conn_->ctx(), &PulseStream::on_server_event, this);
            // The subscribe operation is released without waiting for its answer.
            if (pa_operation* op = api_.context_subscribe(conn_->ctx(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
                api_.operation_unref(op);
            ask_default_sink();  // it may have changed since the device was chosen
        }
        return {};
    }

private:
    // With the loop's lock held: asks for the server's defaults; the newest question wins.
    void ask_default_sink() {
        // Cancelling the pending query first keeps at most one query outstanding, so a stale
        // answer cannot arrive after a newer one.
        forget_info_query();
        info_op_ = api_.context_get_server_info(conn_->ctx(), &PulseStream::on_server_info, this);
    }
    // Only a running operation is cancelled, but the reference is always dropped and the pointer
    // cleared, so calling this twice is harmless.
    void forget_info_query() {
        if (!info_op_) return;
        if (api_.operation_get_state(info_op_) == PA_OPERATION_RUNNING) api_.operation_cancel(info_op_);
        api_.operation_unref(info_op_);
        info_op_ = nullptr;
    }
    // Events of other facilities are ignored; only a server change can move the default sink.
    static void on_server_event(pa_context*, pa_subscription_event_type_t t, uint32_t, void* u) {
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        static_cast<PulseStream*>(u)->ask_default_sink();
    }
    // changed_ is set before notify runs, so a reader woken by it sees the change. The flag stays
    // set until read, even if the default later returns to output_device_. A server that reports
    // no default sink changes nothing.
    static void on_server_info(pa_context*, const pa_server_info* i, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        if (i && i->default_sink_name && self->output_device_ != i->default_sink_name) {
            self->changed_.store(true);
            if (self->on_change_) self->on_change_();
        }
    }

    // The server's text for the connection's last error.
    Failure failure() { return fail(api_.strerror(api_.context_errno(conn_->ctx()))); }
    // Nothing reaches on_error_ before ready_ is set. A failing stream and a lost connection can
    // both call it for the same stream.
    void raise() {
        if (ready_ && on_error_) on_error_();
    }
    // The signal wakes a thread blocked on the loop; wait itself polls.
    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        if (!PA_STREAM_IS_GOOD(self->api_.stream_get_state(s))) self->raise();
        self->api_.threaded_mainloop_signal(self->conn_->loop(), 0);
    }
    // Reads first, so frames_ already counts this delivery when the first-sample time is worked
    // out.
    static void on_read(pa_stream* s, size_t, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        self->read_all(s);
        self->note_first_sample();
    }
    // Every delivery says when the stream's first sample was recorded, at the latest: its
    // arrival less the length of everything delivered so far. Waking late only makes that
    // later, so the earliest answer so far is the closest. Only the first second counts: a
    // sink that falls idle later may render ahead of time, which would move the answer early.
    void note_first_sample() {
        // Example at 48000 Hz: a first delivery of 4800 frames gives now minus 100 ms. A later
        // delivery of 9600 frames gives its own now minus 200 ms, and the earlier of the two is
        // kept. Past 48000 frames nothing is updated, and with no frames yet (holes only) there is
        // nothing to measure.
        if (rate_ == 0 || frames_ == 0 || frames_ > rate_) return;
        const auto recorded = std::chrono::duration_cast<steady::duration>(
            std::chrono::duration<double>(static_cast<double>(frames_) / rate_));
        const auto at = (steady::now() - recorded).time_since_epoch().count();
        if (at < first_ns_.load(std::memory_order_relaxed)) first_ns_.store(at, std::memory_order_relaxed);
    }
    // A peek failure raises without dropping and ends the read. A peek of zero bytes ends the loop
    // even while readable_size is above zero. A hole has null data but a length and must still be
    // dropped.
    void read_all(pa_stream* s) {
        while (api_.stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t n = 0;
            if (api_.stream_peek(s, &data, &n) < 0) {
                raise();
                return;
            }
            if (n == 0) break;
            // A hole (no data) carries no samples; skip it.
            if (data && on_data_) on_data_(data, n);
            // Example: 38400 bytes of 8-byte frames add 4800. Holes add nothing.
            if (data && frame_bytes_ != 0) frames_ += n / frame_bytes_;
            api_.stream_drop(s);
        }
    }

    const PulseApi& api_;
    std::unique_ptr<PulseConn> conn_;
    RawDataCallback on_data_;
    StreamErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    std::string output_device_;
    pa_operation* info_op_ = nullptr;
    std::atomic<bool> changed_{false};
    std::function<void()> on_change_;  // touched with the loop's lock held
    // The largest value, so the first real time always compares lower.
    static constexpr steady::rep kUnknown = std::numeric_limits<steady::rep>::max();
    std::size_t frame_bytes_ = 0;
    std::uint32_t rate_ = 0;
    std::uint64_t frames_ = 0;  // delivered so far; touched by the loop thread only
    std::atomic<steady::rep> first_ns_{kUnknown};
};

}  // namespace

PulseCaptureBackend::PulseCaptureBackend(std::optional<std::string> server, std::chrono::milliseconds connect_limit,
                                         std::chrono::milliseconds fragment)
    : server_(std::move(server)), connect_limit_(connect_limit), fragment_(fragment) {}

// With the default 100 ms fragment this is 120 ms.
std::chrono::milliseconds PulseCaptureBackend::delivery_delay() const {
    return fragment_ + std::chrono::milliseconds(20);
}

PulseCaptureBackend::~PulseCaptureBackend() = default;

// The lock lives in a unique_ptr declared after owned. On an early return it unlocks before the
// connection is destroyed, and lk.reset() releases it before the connection is parked.
Result<DeviceConfig> PulseCaptureBackend::default_config(CaptureSource source) {
    auto loaded = load_pulse();
    if (!loaded) return loaded.failure();
    const PulseApi& api = **loaded;
    auto owned = std::make_unique<PulseConn>(api);
    PulseConn& conn = *owned;
    if (auto up = conn.connect(server_, connect_limit_); !up) return up.failure();
    auto lk = std::make_unique<PulseConn::Lock>(conn);
    // The queries get a full limit of their own, not what the connect left.
    conn.extend_deadline(connect_limit_);

    struct Server {
        std::string source, sink;
    } names;
    // The callback writes into the local names; wait_operation cancels on timeout, so it cannot
    // write after this function returns.
    pa_operation* op = api.context_get_server_info(
        conn.ctx(),
        [](pa_context*, const pa_server_info* i, void* u) {
            auto* n = static_cast<Server*>(u);
            if (i && i->default_source_name) n->source = i->default_source_name;
            if (i && i->default_sink_name) n->sink = i->default_sink_name;
        },
        &names);
    if (!conn.wait_operation(op)) return fail("The sound system did not answer");

    // Both an empty default and a failed lookup give this sentence.
    const char* missing = source == CaptureSource::Mic ? "No microphone" : "No output device";
    const std::string& name = source == CaptureSource::Mic ? names.source : names.sink;
    if (name.empty()) return fail(missing);
    DeviceInfo info;
    if (source == CaptureSource::Mic) {
        op = api.context_get_source_info_by_name(
            conn.ctx(), name.c_str(),
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
                // A non-zero eol marks the end of the list and carries no entry.
                if (!eol && i) note_device(*static_cast<DeviceInfo*>(u), true, i->name, nullptr, i->sample_spec);
            },
            &info);
    } else {
        // Computer sound is what the sink's monitor records.
        op = api.context_get_sink_info_by_name(
            conn.ctx(), name.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                // A sink without a monitor leaves found false, so this gives "No output device".
                // device becomes the monitor's name and output the sink's.
                if (!eol && i)
                    note_device(*static_cast<DeviceInfo*>(u), i->monitor_source_name != nullptr, i->monitor_source_name,
                                i->name, i->sample_spec);
            },
            &info);
    }
    if (!conn.wait_operation(op) || !info.found || !api.sample_spec_valid(&info.spec)) return fail(missing);

    DeviceConfig cfg;
    cfg.device = info.name;
    cfg.output_device = info.output;
    cfg.channels = info.spec.channels;
    cfg.rate = info.spec.rate;
    cfg.format = from_pulse(info.spec.format);
    // The server converts between sample formats on its own. A device in a format the
    // callbacks do not read (24-bit is common on USB microphones) is recorded as 32-bit
    // float instead of being refused.
    if (!to_pulse(cfg.format)) cfg.format = SampleFormat::F32;
    lk.reset();
    std::lock_guard spare(spare_mu_);
    // Slot 0 is the microphone and slot 1 computer sound. An earlier spare in the slot is
    // destroyed, which stops its loop.
    spare_[source == CaptureSource::Mic ? 0 : 1] = std::move(owned);
    return cfg;
}

Result<std::unique_ptr<CaptureStream>> PulseCaptureBackend::start_stream(CaptureSource source,
                                                                         const DeviceConfig& config,
                                                                         RawDataCallback on_data,
                                                                         StreamErrorCallback on_error) {
    auto loaded = load_pulse();
    if (!loaded) return loaded.failure();
    const PulseApi& api = **loaded;
    // Only formats from to_pulse are accepted; default_config has already turned I24 and Unknown
    // into F32.
    auto fmt = to_pulse(config.format);
    if (!fmt) return fail("Unsupported sample format");
    pa_sample_spec spec{};
    spec.format = *fmt;
    spec.rate = config.rate;
    // The channel count is cut to 8 bits; sample_spec_valid then rejects counts the server does
    // not allow.
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (!api.sample_spec_valid(&spec)) return fail("Unsupported sound configuration");
    std::unique_ptr<PulseConn> conn;
    {
        std::lock_guard spare(spare_mu_);
        // Taking the spare empties the slot, so each connection is reused at most once.
        conn = std::move(spare_[source == CaptureSource::Mic ? 0 : 1]);
    }
    bool usable = false;
    if (conn) {
        PulseConn::Lock lk(*conn);
        // The server may have gone away since default_config, so only a context that is still
        // READY is reused.
        usable = api.context_get_state(conn->ctx()) == PA_CONTEXT_READY;
    }
    if (!usable) {
        // Assigning the new connection destroys a stale spare here.
        conn = std::make_unique<PulseConn>(api);
        if (auto up = conn->connect(server_, connect_limit_); !up) return up.failure();
    }
    // If start fails, the stream's destructor tears down whatever it had set up, connection
    // included.
    auto stream = std::make_unique<PulseStream>(std::move(conn), std::move(on_data), std::move(on_error));
    if (auto started = stream->start(config.device, config.output_device, spec, fragment_, connect_limit_); !started)
        return started.failure();
    return std::unique_ptr<CaptureStream>(std::move(stream));
}

// Uses the default server, a 5 s limit and kPulseFragment.
std::shared_ptr<CaptureBackend> make_default_capture_backend() { return std::make_shared<PulseCaptureBackend>(); }

}  // namespace kf::notes
