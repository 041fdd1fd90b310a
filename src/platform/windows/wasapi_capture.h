#pragma once
// Sound capture through WASAPI in shared mode: the default microphone (the default capture
// endpoint), or the computer's sound (loopback of the default render endpoint). Data comes in
// the endpoint's mix format, on a capture thread of the stream's own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace kf::platform::win {

enum class CaptureEndpoint { Microphone, Loopback };
enum class CaptureSample { F32, F64, I16, I24, I32, U8, Other };

struct CaptureFormat {
    CaptureSample sample = CaptureSample::Other;
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t bytes_per_frame = 0;
    std::string device;  // the endpoint's id
};

using CaptureData = std::function<void(const void* data, std::size_t bytes)>;
using CaptureError = std::function<void()>;

// The endpoint's mix format; a failure when there is no such endpoint ("No microphone", "No
// output device") or it cannot be asked (the system's text).
Result<CaptureFormat> default_capture_format(CaptureEndpoint endpoint);

// A running capture; destroying it stops the capture, and no callback runs afterwards.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
};

inline constexpr const char* kCaptureDeviceChanged = "The sound device changed while it was being opened";

// Opens and starts the endpoint. `on_data` gets whole frames in the mix format (silence as
// zeros); `on_error` is called once when the endpoint goes away or fails, and then no more
// data comes. With `expected`, the endpoint opened must be that one in that format (the
// caller chose how to read the data from it); otherwise nothing starts (kCaptureDeviceChanged).
Result<std::unique_ptr<CaptureStream>> start_capture(CaptureEndpoint endpoint, CaptureData on_data,
                                                     CaptureError on_error, const CaptureFormat* expected = nullptr);

}  // namespace kf::platform::win
