#include "notes/capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "notes/notes_state.h"
#include "notes/resample.h"
#include "notes/sentences.h"

namespace kf::notes {

const char* capture_source_name(CaptureSource s) { return s == CaptureSource::Mic ? "microphone" : "computer sound"; }

std::vector<float> SampleBuffer::take() {
    std::lock_guard lk(mu);
    std::vector<float> out;
    out.swap(samples);
    return out;
}

namespace {
// Storage for `n` samples whose pages have all been written once: the sound system's threads
// then never take a page fault while they deliver (in a virtual machine a fault costs tens of
// microseconds, and a piece's worth of fresh pages is most of what a delivery would cost).
void make_room(std::vector<float>& v, std::size_t n) {
    v.resize(n);
    v.clear();  // keeps the storage, written
}
}  // namespace

void SampleBuffer::take_into(std::vector<float>& out) {
    out.clear();
    if (out.capacity() < piece_capacity) make_room(out, piece_capacity);
    std::lock_guard lk(mu);
    out.swap(samples);
}

void SampleBuffer::reserve_piece(std::uint32_t rate) {
    // A piece is cut a little over 30 s after the last; the cap bounds it whatever the rate.
    piece_capacity = std::min<std::size_t>(static_cast<std::size_t>(rate) * kPieceReserveSeconds, MAX_CAPTURE_SAMPLES);
    std::vector<float> room;
    make_room(room, piece_capacity);
    // The stream may have delivered already: its samples move into the new room.
    std::lock_guard lk(mu);
    if (samples.capacity() >= piece_capacity) return;
    room.insert(room.end(), samples.begin(), samples.end());
    samples.swap(room);
}

namespace {

// One frame of `c` samples to one: added up from zero and divided by the count, in float.
// A constant count lets the compiler multiply where that gives the same result (halving).
template <std::size_t kChannels, class T, class Conv>
void mix_frames(float* out, const T* data, std::size_t frames, Conv conv) {
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < kChannels; ++j) sum += conv(data[f * kChannels + j]);
        out[f] = sum / static_cast<float>(kChannels);
    }
}

template <class T, class Conv>
void append_mixed(SampleBuffer& buf, std::uint32_t channels, const T* data, std::size_t n, Conv conv) {
    const std::size_t c = channels == 0 ? 1 : channels;
    std::lock_guard lk(buf.mu);
    // Checked once per delivery: a delivery that starts at or under the cap goes in whole.
    if (buf.samples.size() > MAX_CAPTURE_SAMPLES) return;
    // Grow geometrically: reserving exactly the new size on every delivery would copy the
    // whole piece each time (quadratic over a 30 s cut).
    const std::size_t old_size = buf.samples.size();
    const std::size_t need = old_size + (n + c - 1) / c;
    if (need > buf.samples.capacity()) buf.samples.reserve(std::max(need, buf.samples.capacity() * 2));
    buf.samples.resize(need);
    float* out = buf.samples.data() + old_size;
    const std::size_t whole = n / c;
    // Mono and stereo are nearly every device: their loops are fixed so they run without a
    // division or a push per sample.
    if (c == 1) {
        mix_frames<1>(out, data, whole, conv);
    } else if (c == 2) {
        mix_frames<2>(out, data, whole, conv);
    } else {
        for (std::size_t f = 0; f < whole; ++f) {
            float sum = 0.0f;
            for (std::size_t j = 0; j < c; ++j) sum += conv(data[f * c + j]);
            out[f] = sum / static_cast<float>(c);
        }
    }
    // A short last frame is averaged over the samples it has.
    if (const std::size_t rest = n - whole * c; rest != 0) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < rest; ++j) sum += conv(data[whole * c + j]);
        out[whole] = sum / static_cast<float>(rest);
    }
}

constexpr float kTwoToMinus7 = 1.0f / 128.0f;
constexpr float kTwoToMinus15 = 1.0f / 32768.0f;
constexpr float kTwoToMinus31 = 1.0f / 2147483648.0f;

}  // namespace

void capture_callback_f32(SampleBuffer& buf, std::uint32_t channels, const float* data, std::size_t n) {
    append_mixed(buf, channels, data, n, [](float x) { return x; });
}
void capture_callback_f64(SampleBuffer& buf, std::uint32_t channels, const double* data, std::size_t n) {
    append_mixed(buf, channels, data, n, [](double x) { return static_cast<float>(x); });
}
void capture_callback_i32(SampleBuffer& buf, std::uint32_t channels, const std::int32_t* data, std::size_t n) {
    append_mixed(buf, channels, data, n, [](std::int32_t x) { return static_cast<float>(x) * kTwoToMinus31; });
}
void capture_callback_i16(SampleBuffer& buf, std::uint32_t channels, const std::int16_t* data, std::size_t n) {
    append_mixed(buf, channels, data, n, [](std::int16_t x) { return static_cast<float>(x) * kTwoToMinus15; });
}
void capture_callback_i8(SampleBuffer& buf, std::uint32_t channels, const std::int8_t* data, std::size_t n) {
    append_mixed(buf, channels, data, n, [](std::int8_t x) { return static_cast<float>(x) * kTwoToMinus7; });
}
void capture_callback_u16(SampleBuffer& buf, std::uint32_t channels, const std::uint16_t* data, std::size_t n) {
    append_mixed(buf, channels, data, n, [](std::uint16_t x) {
        return static_cast<float>(static_cast<std::int32_t>(x) - 32768) * kTwoToMinus15;
    });
}
void capture_callback_u8(SampleBuffer& buf, std::uint32_t channels, const std::uint8_t* data, std::size_t n) {
    append_mixed(buf, channels, data, n,
                 [](std::uint8_t x) { return static_cast<float>(static_cast<std::int32_t>(x) - 128) * kTwoToMinus7; });
}

void capture_error_callback(ErrorFlag& flag) { flag.exchange(true); }

namespace {
// Hands a raw delivery to a typed callback. Sound systems deliver aligned buffers, but a
// misaligned one is copied rather than read through a misaligned pointer.
template <class T>
RawDataCallback bind_typed(void (*cb)(SampleBuffer&, std::uint32_t, const T*, std::size_t),
                           std::shared_ptr<SampleBuffer> buf, std::uint32_t channels) {
    return [cb, buf = std::move(buf), channels](const void* data, std::size_t bytes) {
        const std::size_t n = bytes / sizeof(T);
        if (n == 0) return;
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) {
            cb(*buf, channels, static_cast<const T*>(data), n);
        } else {
            std::vector<T> copy(n);
            std::memcpy(copy.data(), data, n * sizeof(T));
            cb(*buf, channels, copy.data(), n);
        }
    };
}
}  // namespace

std::optional<RawDataCallback> make_data_callback(SampleFormat format, std::shared_ptr<SampleBuffer> buf,
                                                  std::uint32_t channels) {
    switch (format) {
        case SampleFormat::I8: return bind_typed<std::int8_t>(capture_callback_i8, std::move(buf), channels);
        case SampleFormat::I16: return bind_typed<std::int16_t>(capture_callback_i16, std::move(buf), channels);
        case SampleFormat::I32: return bind_typed<std::int32_t>(capture_callback_i32, std::move(buf), channels);
        case SampleFormat::U8: return bind_typed<std::uint8_t>(capture_callback_u8, std::move(buf), channels);
        case SampleFormat::U16: return bind_typed<std::uint16_t>(capture_callback_u16, std::move(buf), channels);
        case SampleFormat::F32: return bind_typed<float>(capture_callback_f32, std::move(buf), channels);
        case SampleFormat::F64: return bind_typed<double>(capture_callback_f64, std::move(buf), channels);
        default: return std::nullopt;
    }
}

Result<OpenedStream> open_capture_stream(CaptureBackend& backend, CaptureSource source,
                                         std::shared_ptr<SampleBuffer> buf, std::shared_ptr<ErrorFlag> error_flag,
                                         const std::shared_ptr<WakeSignal>& wake) {
    // A backend that fails without a word still gets a sentence that names the source.
    auto config = backend.default_config(source);
    if (!config) return fail(config.error().empty() ? no_capture_device(capture_source_name(source)) : config.error());
    SampleBuffer& room = *buf;
    auto on_data = make_data_callback(config->format, std::move(buf), config->channels);
    if (!on_data) return fail(unsupported_sample_format(capture_source_name(source)));
    auto on_error = [flag = std::move(error_flag), wake] {
        capture_error_callback(*flag);
        if (wake) wake->notify();
    };
    auto stream = backend.start_stream(source, *config, std::move(*on_data), std::move(on_error));
    if (!stream || !*stream)
        return fail(stream.error().empty() ? capture_not_started(capture_source_name(source)) : stream.error());
    // Only a running stream gets its room: a source that fails to start is tried at every poll.
    room.reserve_piece(config->rate);
    const bool wakes = wake && (*stream)->wake_on_device_change([wake] { wake->notify(); });
    return OpenedStream{std::move(*stream), config->rate, wakes};
}

bool cut_due(bool stopping, std::chrono::steady_clock::duration since_last_cut) {
    if (stopping) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(since_last_cut).count() > kCutAfterWholeSeconds;
}

namespace {

using steady = std::chrono::steady_clock;

struct Source {
    CaptureSource which = CaptureSource::Mic;
    std::shared_ptr<SampleBuffer> buf = std::make_shared<SampleBuffer>();
    std::shared_ptr<ErrorFlag> flag = std::make_shared<ErrorFlag>(false);
    std::unique_ptr<CaptureStream> stream;
    std::uint32_t rate = 0;
    // This piece's samples from streams it has already left (a move to a new default
    // device, a reopen after a failure), at 16 kHz; the cut puts them before the current
    // stream's.
    std::vector<float> earlier;
    std::vector<float> raw;  // storage handed back and forth with the buffer at each take
    // When the piece being gathered starts (the capture start, then each cut): sample k of
    // the piece belongs to this time plus k / 16 kHz. A stream that has not been placed yet
    // starts with silence up to its first sample's time, so what it records keeps its time in
    // the piece after a gap (a failed server, an idle new device).
    steady::time_point piece_start{};
    bool placed = false;  // the current stream's first sample has been placed
    // The new default device could not be opened: the old stream keeps recording and the
    // move is tried again at the next poll.
    bool move_pending = false;
    std::shared_ptr<WakeSignal> wake;  // given to every stream the source opens
    bool wakes = false;                // the current stream notifies `wake` of what the thread acts on
};

// The current stream's samples since the last take, after the silence that places its
// first sample at its own time. `first` is the stream's first-sample time, read while it was
// open. The silence is measured from where `out` ends in the piece, not from where the last
// stream's samples would end by its clock: an earlier stream's own placement may have been
// shortened (below), and the piece's samples must stay at their times whatever came before.
// A device may deliver ahead of the clock (a monitor gets what its sink renders, and an idle
// sink renders seconds ahead), so the silence never carries the source past `now`.
void take_current(Source& s, std::optional<steady::time_point> first, std::vector<float>& out, steady::time_point now) {
    s.buf->take_into(s.raw);
    if (!s.placed && first) {
        if (s.rate != 0) {
            const double filled = static_cast<double>(out.size()) / kTargetRate;
            const double gap = std::chrono::duration<double>(*first - s.piece_start).count() - filled;
            const double room = std::chrono::duration<double>(now - s.piece_start).count() - filled -
                                static_cast<double>(s.raw.size()) / s.rate;
            const double silence = std::min(gap, std::max(0.0, room));
            if (silence > 0) out.resize(out.size() + static_cast<std::size_t>(silence * kTargetRate), 0.0f);
        }
        s.placed = true;
    }
    if (!s.raw.empty() && s.rate != 0) {
        if (out.empty()) {
            out = resample_to_16k(s.raw, s.rate);
        } else {
            std::vector<float> part = resample_to_16k(s.raw, s.rate);
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    s.raw.clear();
}

std::optional<steady::time_point> first_sample_time(const Source& s) {
    return s.stream ? s.stream->first_sample_time() : std::nullopt;
}

bool open_source(CaptureBackend& backend, Source& s) {
    auto opened = open_capture_stream(backend, s.which, s.buf, s.flag, s.wake);
    if (!opened) return false;
    s.stream = std::move(opened->stream);
    s.rate = opened->rate;
    s.wakes = opened->wakes;
    return true;
}

// Moves a source to a newly opened stream with its own buffer and flag, so the old stream's
// samples are never mixed with (or resampled at the rate of) the new one's. Closing the old
// stream ends its deliveries into the old buffer; what it recorded is resampled at its own
// rate into `earlier`. Without a new stream the source is left closed.
void move_source(Source& s, Result<OpenedStream> opened, std::shared_ptr<SampleBuffer> buf,
                 std::shared_ptr<ErrorFlag> flag, steady::time_point now) {
    const auto first = first_sample_time(s);
    s.stream.reset();
    // Deliveries land in the old buffer until the stream is closed, so it is taken after.
    take_current(s, first, s.earlier, now);
    // The next stream is placed by its own first sample's time.
    s.placed = false;
    s.move_pending = false;
    if (opened) {
        s.buf = std::move(buf);
        s.flag = std::move(flag);
        s.stream = std::move(opened->stream);
        s.rate = opened->rate;
        s.wakes = opened->wakes;
    } else {
        s.rate = 0;
        s.wakes = false;
    }
}

// Opens the source's device again; the new stream is opened before the old one closes.
Result<OpenedStream> open_again(CaptureBackend& backend, Source& s, std::shared_ptr<SampleBuffer>& buf,
                                std::shared_ptr<ErrorFlag>& flag) {
    buf = std::make_shared<SampleBuffer>();
    flag = std::make_shared<ErrorFlag>(false);
    return open_capture_stream(backend, s.which, buf, flag, s.wake);
}

// At every poll: a source whose stream failed, or that has none, is opened again (or
// closed), so what is said once the sound is back is recorded from then on, not only from
// the next cut.
void refresh_source(CaptureBackend& backend, Source& s, steady::time_point now) {
    const bool raised = s.flag->exchange(false);
    if (!raised && s.stream) return;
    std::shared_ptr<SampleBuffer> buf;
    std::shared_ptr<ErrorFlag> flag;
    auto opened = open_again(backend, s, buf, flag);
    if (!opened && !s.stream) return;  // still closed; nothing to move
    move_source(s, std::move(opened), std::move(buf), std::move(flag), now);
}

// Between cuts: a source whose default device changed moves to the new one at once. When
// the new one cannot be opened, the old stream keeps recording and the next poll tries again.
void follow_default_device(CaptureBackend& backend, Source& s, steady::time_point now) {
    if (!s.stream) return;
    if (s.stream->default_device_changed()) s.move_pending = true;
    if (!s.move_pending) return;
    std::shared_ptr<SampleBuffer> buf;
    std::shared_ptr<ErrorFlag> flag;
    auto opened = open_again(backend, s, buf, flag);
    if (!opened) return;
    move_source(s, std::move(opened), std::move(buf), std::move(flag), now);
}

// This piece's samples of a source: what earlier streams left, then the current buffer's
// contents at the current stream's rate. Storage is reused from cut to cut. The next piece
// starts at the cut: a stream not yet placed is placed against it.
std::vector<float> cut_source(Source& s, steady::time_point cut) {
    std::vector<float> out = std::move(s.earlier);
    s.earlier = {};
    take_current(s, first_sample_time(s), out, cut);
    s.piece_start = cut;
    return out;
}

// How long the thread may sleep before it looks again. Every wake-up of a thread costs about as
// much as a delivery of sound, so while both sources record and their streams announce errors
// and device changes, it sleeps until the next cut: a stop, an error or a device change wakes
// it. A closed source (tried again at every poll), a move still to make, or a stream that cannot
// announce keeps it looking every poll.
Millis next_wait(const Source& mic, const Source& sys, bool can_be_woken, steady::time_point last_cut,
                 steady::time_point now) {
    auto settled = [](const Source& s) { return s.stream && s.wakes && !s.move_pending; };
    if (!can_be_woken || !settled(mic) || !settled(sys)) return kCapturePoll;
    // The first moment cut_due() holds: more than kCutAfterWholeSeconds whole seconds after the
    // last cut.
    const auto due = last_cut + std::chrono::seconds(kCutAfterWholeSeconds + 1);
    const auto left = std::chrono::ceil<Millis>(due - now);
    return std::max(left, Millis(1));
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void notes_capture_thread(const CaptureThreadArgs& args) {
    CaptureBackend& backend = *args.backend;
    Clock& clock = *args.clock;
    Source mic;
    mic.which = CaptureSource::Mic;
    mic.wake = args.wake;
    Source sys;
    sys.which = CaptureSource::System;
    sys.wake = args.wake;

    const bool mic_open = open_source(backend, mic);
    const bool sys_open = open_source(backend, sys);
    if (args.stats) {
        args.stats->mic.store(mic_open);
        args.stats->system.store(sys_open);
    }
    if (!mic_open && !sys_open) {
        if (args.ready) args.ready(std::string(kCaptureOpenFailed));
        args.pieces->close_sender();
        return;
    }
    if (args.ready) args.ready(std::nullopt);

    const auto start = clock.now();
    auto last_cut = start;
    std::uint64_t index = 0;
    mic.piece_start = start;
    sys.piece_start = start;
    auto note_open = [&] {
        if (args.stats) {
            args.stats->mic.store(static_cast<bool>(mic.stream));
            args.stats->system.store(static_cast<bool>(sys.stream));
        }
    };

    for (;;) {
        const WaitResult w = clock.wait_for(next_wait(mic, sys, args.wake != nullptr, last_cut, clock.now()),
                                            args.wake.get());
        // A stopped clock means the program is shutting down: end like a stop.
        const bool stop = args.stopping->load() || w == WaitResult::Stopped;
        const auto now = clock.now();
        follow_default_device(backend, mic, now);
        follow_default_device(backend, sys, now);
        refresh_source(backend, mic, now);
        refresh_source(backend, sys, now);
        note_open();
        if (!cut_due(stop, now - last_cut)) continue;

        // The last piece waits for what was recorded up to the stop but not yet delivered.
        if (stop && backend.delivery_delay().count() > 0) {
            std::this_thread::sleep_for(backend.delivery_delay());
            // A source that failed meanwhile still gives what it recorded before.
            refresh_source(backend, mic, clock.now());
            refresh_source(backend, sys, clock.now());
            note_open();
        }

        AudioPiece piece;
        const auto cut = clock.now();
        // Samples recorded before a source failed are kept, also when it cannot be reopened.
        piece.mic = cut_source(mic, cut);
        piece.system = cut_source(sys, cut);
        piece.index = index;
        piece.offset_ms = whole_ms(last_cut - start);
        last_cut = cut;
        piece.last = stop;

        const auto pushed = args.pieces->push(std::move(piece));
        if (pushed == PieceQueue::Push::Closed) break;
        if (pushed == PieceQueue::Push::Skipped && args.stats) args.stats->pieces_skipped.fetch_add(1);
        if (stop) break;
        ++index;
    }
    mic.stream.reset();
    sys.stream.reset();
    args.pieces->close_sender();
}

}  // namespace kf::notes
