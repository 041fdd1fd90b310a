#pragma once
// Capture on PulseAudio (and PipeWire's PulseAudio server): the microphone is the default
// source, the computer's sound is the monitor of the default sink. Each stream has its own
// connection and threaded main loop, so a reopen after a server failure starts clean.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "notes/capture.h"

namespace kf::notes {

// Record fragments of this length. Each fragment wakes the stream's loop thread once, so
// short ones cost CPU all meeting long; the server's default (about two seconds) would hold
// samples back across a cut. The last piece waits one fragment for what was recorded before
// the stop.
inline constexpr std::chrono::milliseconds kPulseFragment{100};

namespace pulse_detail {
class PulseConn;
// Tests only, before the process's first capture: the library file to open in place of
// libpulse, to see the capture meet a missing or incomplete library.
void set_pulse_library_for_tests(std::string file);
}  // namespace pulse_detail

class PulseCaptureBackend final : public CaptureBackend {
public:
    // `server`: a PulseAudio server address, or nothing for the default (PULSE_SERVER etc.).
    explicit PulseCaptureBackend(std::optional<std::string> server = std::nullopt,
                                 std::chrono::milliseconds connect_limit = std::chrono::seconds(5),
                                 std::chrono::milliseconds fragment = kPulseFragment);
    ~PulseCaptureBackend() override;
    PulseCaptureBackend(const PulseCaptureBackend&) = delete;
    PulseCaptureBackend& operator=(const PulseCaptureBackend&) = delete;

    Result<DeviceConfig> default_config(CaptureSource source) override;
    Result<std::unique_ptr<CaptureStream>> start_stream(CaptureSource source, const DeviceConfig& config,
                                                        RawDataCallback on_data, StreamErrorCallback on_error) override;
    std::chrono::milliseconds delivery_delay() const override;

private:
    std::optional<std::string> server_;
    std::chrono::milliseconds connect_limit_;
    std::chrono::milliseconds fragment_;
    // The connection that answered a source's configuration, kept for the stream that follows:
    // each new connection costs a socket, a shared-memory pool and a loop thread.
    std::mutex spare_mu_;
    std::unique_ptr<pulse_detail::PulseConn> spare_[2];
};

}  // namespace kf::notes
