#pragma once
// Capture on Windows through WASAPI in shared mode: the microphone is the default capture
// endpoint, the computer's sound is loopback of the default render endpoint. Each stream runs
// on a capture thread of its own (see platform/windows/wasapi_capture.h).
#include <memory>
#include <optional>
#include <string>

#include "notes/capture.h"

namespace kf::notes {

class WasapiCaptureBackend final : public CaptureBackend {
public:
    Result<DeviceConfig> default_config(CaptureSource source) override;
    Result<std::unique_ptr<CaptureStream>> start_stream(CaptureSource source, const DeviceConfig& config,
                                                        RawDataCallback on_data, StreamErrorCallback on_error) override;
    // The endpoint is drained every 100 ms at the latest (its buffer holds 200 ms): what was
    // recorded before a stop reaches the buffer within this.
    std::chrono::milliseconds delivery_delay() const override { return std::chrono::milliseconds(120); }
};

}  // namespace kf::notes
