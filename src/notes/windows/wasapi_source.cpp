/*
 * Adapts the WASAPI capture layer to the notes' capture backend. default_config reads the
 * endpoint's shared-mode format and translates its sample type into a DeviceConfig. start_stream
 * turns a chosen config back into an expected format and hands it to the capture layer along with
 * the callbacks. The resulting platform stream is owned by a small wrapper that is returned
 * through the backend's stream interface. The microphone maps to the capture endpoint, and any
 * other source maps to loopback.
 */
#include "notes/windows/wasapi_source.h"

#include "platform/windows/wasapi_capture.h"

namespace kf::notes {

// Windows keeps the microphone's permission on one settings page.
const char* const kCaptureOpenFailed = kCaptureOpenFailedOnWindows;

namespace {

namespace win = platform::win;

win::CaptureEndpoint endpoint_of(CaptureSource source) {
    // Any source other than Mic, which here means System, records loopback.
    return source == CaptureSource::Mic ? win::CaptureEndpoint::Microphone : win::CaptureEndpoint::Loopback;
}

// Shared mode hands over the endpoint's mix format as it is; a format the callbacks cannot
// read (24-bit packed, say) stays unreadable and the source does not open.
SampleFormat from_wasapi(win::CaptureSample s) {
    switch (s) {
        case win::CaptureSample::F32: return SampleFormat::F32;
        case win::CaptureSample::F64: return SampleFormat::F64;
        case win::CaptureSample::I16: return SampleFormat::I16;
        case win::CaptureSample::I24: return SampleFormat::I24;
        case win::CaptureSample::I32: return SampleFormat::I32;
        case win::CaptureSample::U8: return SampleFormat::U8;
        case win::CaptureSample::Other: break;
    }
    return SampleFormat::Unknown;
}

// I24 and Unknown both fall to Other, the value start_stream refuses, even though from_wasapi can
// report I24.
win::CaptureSample to_wasapi(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return win::CaptureSample::F32;
        case SampleFormat::F64: return win::CaptureSample::F64;
        case SampleFormat::I16: return win::CaptureSample::I16;
        case SampleFormat::I32: return win::CaptureSample::I32;
        case SampleFormat::U8: return win::CaptureSample::U8;
        default: return win::CaptureSample::Other;
    }
}

// Bytes of one sample of one channel; 0 means no fixed size here, which start_stream also treats
// as unsupported.
std::uint32_t sample_bytes(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8: return 1;
        case SampleFormat::I16: return 2;
        case SampleFormat::I32:
        case SampleFormat::F32: return 4;
        case SampleFormat::F64: return 8;
        default: return 0;
    }
}

class WasapiStream final : public CaptureStream {
public:
    explicit WasapiStream(std::unique_ptr<win::CaptureStream> s) : stream_(std::move(s)) {}

private:
    std::unique_ptr<win::CaptureStream> stream_;
};

}  // namespace

Result<DeviceConfig> WasapiCaptureBackend::default_config(CaptureSource source) {
    auto format = win::default_capture_format(endpoint_of(source));
    if (!format) return format.failure();
    DeviceConfig cfg;
    cfg.device = format->device;
    cfg.format = from_wasapi(format->sample);
    cfg.channels = format->channels;
    cfg.rate = format->rate;
    // For System the captured device is the render endpoint, so it is recorded as the output
    // device as well.
    if (source == CaptureSource::System) cfg.output_device = format->device;
    return cfg;
}

Result<std::unique_ptr<CaptureStream>> WasapiCaptureBackend::start_stream(CaptureSource source,
                                                                          const DeviceConfig& config,
                                                                          RawDataCallback on_data,
                                                                          StreamErrorCallback on_error) {
    // The data callback reads the samples as `config` says: the stream must open that endpoint
    // in that format, not one that became the default since.
    win::CaptureFormat expected;
    expected.sample = to_wasapi(config.format);
    expected.channels = config.channels;
    expected.rate = config.rate;
    // A frame is one sample per channel; for example, F32 stereo gives 4 × 2 = 8 bytes.
    expected.bytes_per_frame = sample_bytes(config.format) * config.channels;
    expected.device = config.device;
    // A zero channel count also yields a zero frame size and is refused here.
    if (expected.sample == win::CaptureSample::Other || expected.bytes_per_frame == 0)
        return fail("Unsupported sample format");
    auto stream = win::start_capture(endpoint_of(source), std::move(on_data), std::move(on_error), &expected);
    if (!stream) return stream.failure();
    // The callbacks now live in the platform stream, which the wrapper owns; the result is upcast
    // to the backend's interface.
    return std::unique_ptr<CaptureStream>(std::make_unique<WasapiStream>(std::move(*stream)));
}

std::shared_ptr<CaptureBackend> make_default_capture_backend() { return std::make_shared<WasapiCaptureBackend>(); }

}  // namespace kf::notes
