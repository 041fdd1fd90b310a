#pragma once
// The capture thread: records the microphone and the computer's sound at once, mixes each
// down to mono as it arrives, and every ~30 s (and once more at stop) cuts a piece,
// resampled to 16 kHz, for the transcription thread. Audio stays in memory.
//
// The sound system sits behind `CaptureBackend` (PulseAudio or WASAPI in the program, fakes
// in tests); the format callbacks, the buffer cap, the cut rule and the resampler are plain code.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "notes/audio_piece.h"
#include "notes/sentences.h"

namespace kf::notes {

struct RecordingStats;

enum class CaptureSource { Mic, System };
const char* capture_source_name(CaptureSource s);

// Sample formats as the sound system reports a device's default configuration.
enum class SampleFormat { I8, I16, I32, U8, U16, F32, F64, I24, I64, U24, U32, U64, Dsd, Unknown };

// A buffer holding more than this drops whole deliveries until the next cut empties it
// (two minutes at 48 kHz; a piece is about 30 s).
inline constexpr std::size_t MAX_CAPTURE_SAMPLES = 5'760'000;
inline constexpr Millis kCapturePoll{200};
inline constexpr std::int64_t kCutAfterWholeSeconds = 29;  // cut when more than this has passed
// A buffer's room, in seconds at its rate: a piece runs a little over 30 s.
inline constexpr std::size_t kPieceReserveSeconds = 31;

// Mono samples at the device's own rate, shared by a source's data callback and the thread.
struct SampleBuffer {
    std::mutex mu;
    std::vector<float> samples;

    // Moves the whole contents out, leaving the buffer empty.
    std::vector<float> take();
    // The same into `out`, whose storage (cleared) the buffer keeps for the next samples: the
    // capture thread hands the last piece's storage back, so buffers do not regrow every cut.
    // `out` is first given room for a whole piece, outside the lock.
    void take_into(std::vector<float>& out);
    // Room for a whole piece at `rate`, made before the stream starts: a buffer that grew by
    // doubling would copy its samples into fresh memory again and again through the first
    // piece, which costs the sound system's threads more than everything else they do.
    void reserve_piece(std::uint32_t rate);

    std::size_t piece_capacity = 0;  // set before the stream starts; read by the capture thread
};

using ErrorFlag = std::atomic<bool>;

// The data callbacks: one delivery of `n` interleaved samples with `channels` channels
// (0 counts as 1). Each frame is averaged to one sample; a short last frame is averaged
// over what it has. A buffer already past the cap drops the whole delivery.
void capture_callback_f32(SampleBuffer& buf, std::uint32_t channels, const float* data, std::size_t n);
void capture_callback_f64(SampleBuffer& buf, std::uint32_t channels, const double* data, std::size_t n);
void capture_callback_i32(SampleBuffer& buf, std::uint32_t channels, const std::int32_t* data, std::size_t n);
void capture_callback_i16(SampleBuffer& buf, std::uint32_t channels, const std::int16_t* data, std::size_t n);
void capture_callback_i8(SampleBuffer& buf, std::uint32_t channels, const std::int8_t* data, std::size_t n);
void capture_callback_u16(SampleBuffer& buf, std::uint32_t channels, const std::uint16_t* data, std::size_t n);
void capture_callback_u8(SampleBuffer& buf, std::uint32_t channels, const std::uint8_t* data, std::size_t n);
// A stream error: raises the flag; the stream itself is left alone (the next cut reopens it).
void capture_error_callback(ErrorFlag& flag);

// Raw delivery from the sound system: native-endian bytes of whole samples.
using RawDataCallback = std::function<void(const void* data, std::size_t bytes)>;
using StreamErrorCallback = std::function<void()>;

// The callback for a sample format, bound to a buffer and a channel count; nothing for a
// format the program cannot read (24-bit, 64-bit integers, DSD...).
std::optional<RawDataCallback> make_data_callback(SampleFormat format, std::shared_ptr<SampleBuffer> buf,
                                                  std::uint32_t channels);

struct DeviceConfig {
    std::string device;  // the sound system's name for the device (may be empty)
    SampleFormat format = SampleFormat::Unknown;
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    // For computer sound: the output device whose sound this captures (may be empty).
    std::string output_device;
};

// A running capture stream; destroying it stops capture and guarantees no callback runs
// afterwards.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // True once (then false again) after the system's default device for this source changed
    // away from the one this stream captures: the capture thread then moves to the new one.
    virtual bool default_device_changed() { return false; }
    // When the stream's first delivered sample was recorded, on the monotonic clock the
    // program's `Clock` reads; nothing before the first delivery, or from a sound system that
    // cannot tell. A stream that starts late (a device that was idle, a server coming back)
    // is placed at its own time in the piece instead of right after the samples before it.
    virtual std::optional<std::chrono::steady_clock::time_point> first_sample_time() const { return std::nullopt; }
    // Asks the stream to call `notify` (from any thread) whenever default_device_changed() may
    // have turned true, also for a change seen before this call. True when it will: the
    // capture thread then sleeps until something happens instead of asking at every poll.
    virtual bool wake_on_device_change(const std::function<void()>& notify) {
        (void)notify;
        return false;
    }
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // The device's default configuration: the default input device for the microphone, the
    // default output device (captured in loopback) for computer sound. A failure when there
    // is no such device or it cannot be asked.
    virtual Result<DeviceConfig> default_config(CaptureSource source) = 0;
    // Builds and starts an input stream with that configuration.
    virtual Result<std::unique_ptr<CaptureStream>> start_stream(CaptureSource source, const DeviceConfig& config,
                                                                RawDataCallback on_data,
                                                                StreamErrorCallback on_error) = 0;
    // How long after a moment its samples may still be on their way to the data callback
    // (one delivery fragment): the final cut waits this long so the stop loses nothing.
    virtual std::chrono::milliseconds delivery_delay() const { return std::chrono::milliseconds(0); }
};

struct OpenedStream {
    std::unique_ptr<CaptureStream> stream;
    std::uint32_t rate = 0;
    bool wakes = false;  // its errors and device changes notify the wake given to the open
};

// Opens and starts one source, writing into `buf` and raising `error_flag` on stream errors.
// With `wake`, a stream error also notifies it, and so does a change of the default device
// where the stream can tell of one (`OpenedStream::wakes`).
Result<OpenedStream> open_capture_stream(CaptureBackend& backend, CaptureSource source,
                                         std::shared_ptr<SampleBuffer> buf, std::shared_ptr<ErrorFlag> error_flag,
                                         const std::shared_ptr<WakeSignal>& wake = nullptr);

// Whether a cut is due: the stop flag is set, or more than 29 whole seconds have passed.
bool cut_due(bool stopping, std::chrono::steady_clock::duration since_last_cut);

struct CaptureThreadArgs {
    std::shared_ptr<CaptureBackend> backend;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<PieceQueue> pieces;  // closed (sender side) when the thread ends
    // Called exactly once: nothing when at least one source opened, else the sentence.
    std::function<void(std::optional<std::string>)> ready;
    std::shared_ptr<std::atomic<bool>> stopping;
    std::shared_ptr<RecordingStats> stats;
    // Notified by whoever sets `stopping`, and by the streams. With it the thread sleeps until
    // the next cut while both sources record and their streams tell of errors and device
    // changes; without it, or while a source is closed, it looks every `kCapturePoll`.
    std::shared_ptr<WakeSignal> wake;
};

// Body of the capture thread (run it on its own std::thread).
void notes_capture_thread(const CaptureThreadArgs& args);

// This platform's sound system: PulseAudio on Linux, WASAPI on Windows.
std::shared_ptr<CaptureBackend> make_default_capture_backend();

}  // namespace kf::notes
