/*
 * Captures sound from the default microphone, or from the default render endpoint in loopback,
 * through WASAPI in shared mode, on a thread owned by each stream. start_capture builds a
 * WasapiStream, whose start launches run on that thread and blocks on a promise until run reports
 * either a failure text or an empty string for a started client. run joins a multithreaded COM
 * apartment, opens the client through open_client, compares the format with `expected`, and then
 * loops waiting on the stop event and the buffer-ready event, handing each packet to on_data. The
 * destructor sets the stop event and joins the thread. default_capture_format runs open_client on
 * a short-lived thread only to read the format.
 */
#include "platform/windows/wasapi_capture.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/windows/win32.h"

namespace kf::platform::win {

namespace {

// Holds one COM reference and releases it on destruction; out() hands its slot to the calls that
// fill it.
template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// Joins this thread to the multithreaded apartment for the object's lifetime, and calls
// CoUninitialize only when that join succeeded.
struct ComApartment {
    bool ok;
    ComApartment() : ok(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ComApartment() {
        if (ok) ::CoUninitialize();
    }
};

// E_NOTFOUND: no default endpoint of that kind.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

std::string hr_text(HRESULT hr) { return kf::win::error_text(static_cast<DWORD>(hr)); }

// Example: WAVE_FORMAT_EXTENSIBLE with cbSize 22, a float sub-format and 32 bits gives F32, while
// 24-bit PCM gives I24. cbSize of at least 22 means the extensible tail is there to read; any
// other pairing gives Other.
CaptureSample sample_of(const WAVEFORMATEX& f) {
    WORD tag = f.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
        // The sub-format GUID of the standard formats carries the format tag in its first field.
        tag = static_cast<WORD>(reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).SubFormat.Data1);
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        if (f.wBitsPerSample == 32) return CaptureSample::F32;
        if (f.wBitsPerSample == 64) return CaptureSample::F64;
    } else if (tag == WAVE_FORMAT_PCM) {
        switch (f.wBitsPerSample) {
            case 8: return CaptureSample::U8;
            case 16: return CaptureSample::I16;
            case 24: return CaptureSample::I24;
            case 32: return CaptureSample::I32;
            default: break;
        }
    }
    return CaptureSample::Other;
}

// The default endpoint and its audio client; fills `format`.
Result<void> open_client(CaptureEndpoint endpoint, ComPtr<IMMDevice>& device, ComPtr<IAudioClient>& client,
                         WAVEFORMATEX** mix, CaptureFormat& format) {
    // Not-found becomes a sentence naming the missing endpoint kind; any other code uses the
    // system's text.
    auto failed = [&](HRESULT hr) {
        return kf::fail(hr == kNotFound
                            ? (endpoint == CaptureEndpoint::Microphone ? "No microphone" : "No output device")
                            : hr_text(hr));
    };
    ComPtr<IMMDeviceEnumerator> devices;
    HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                    reinterpret_cast<void**>(devices.out()));
    if (FAILED(hr)) return failed(hr);
    // Loopback records what the default render endpoint plays, so every kind except Microphone
    // asks for eRender.
    hr = devices->GetDefaultAudioEndpoint(endpoint == CaptureEndpoint::Microphone ? eCapture : eRender, eConsole,
                                          device.out());
    // A success that still returns no device is treated as not found.
    if (FAILED(hr) || !device.p) return failed(FAILED(hr) ? hr : kNotFound);
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.out()));
    if (FAILED(hr)) return failed(hr);
    // On success *mix is allocated by COM and is the caller's to free with CoTaskMemFree.
    hr = client->GetMixFormat(mix);
    if (FAILED(hr)) return failed(hr);
    format.sample = sample_of(**mix);
    format.channels = (*mix)->nChannels;
    format.rate = (*mix)->nSamplesPerSec;
    // The block alignment sizes each packet later; for example, two channels of 32-bit float give
    // 8 bytes.
    format.bytes_per_frame = (*mix)->nBlockAlign;
    LPWSTR id = nullptr;
    // The id stays empty when GetId fails; CoTaskMemFree accepts a null pointer.
    if (SUCCEEDED(device->GetId(&id)) && id) format.device = kf::win::narrow(id);
    ::CoTaskMemFree(id);
    return {};
}

// The device id takes part, so another endpoint with an identical format still counts as
// different.
bool same_format(const CaptureFormat& a, const CaptureFormat& b) {
    return a.sample == b.sample && a.channels == b.channels && a.rate == b.rate &&
           a.bytes_per_frame == b.bytes_per_frame && a.device == b.device;
}

class WasapiStream final : public CaptureStream {
public:
    // Manual-reset, so once the destructor sets it, it stays signalled for every later wait.
    WasapiStream() : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~WasapiStream() override {
        ::SetEvent(stop_.get());
        if (thread_.joinable()) thread_.join();
    }

    // The promise lives on this frame; run sets it exactly once on each path and no longer touches
    // it or `expected` afterwards. An empty string means running; otherwise run has already
    // returned, so the join is quick.
    Result<void> start(CaptureEndpoint endpoint, CaptureData on_data, CaptureError on_error,
                       const CaptureFormat* expected) {
        std::promise<std::string> started;
        auto result = started.get_future();
        thread_ = std::thread([this, endpoint, on_data = std::move(on_data), on_error = std::move(on_error), &started,
                               expected]() mutable { run(endpoint, on_data, on_error, started, expected); });
        const std::string failure = result.get();
        if (failure.empty()) return {};
        thread_.join();
        return kf::fail(failure);
    }

private:
    void run(CaptureEndpoint endpoint, CaptureData& on_data, CaptureError& on_error, std::promise<std::string>& started,
             const CaptureFormat* expected) {
        ComApartment com;
        ComPtr<IMMDevice> device;
        ComPtr<IAudioClient> client;
        WAVEFORMATEX* mix = nullptr;
        CaptureFormat format;
        if (!com.ok) {
            started.set_value("The sound system could not start");
            return;
        }
        if (auto opened = open_client(endpoint, device, client, &mix, format); !opened) {
            started.set_value(opened.error().empty() ? "The sound device did not answer" : opened.error());
            return;
        }
        // A different device or format starts nothing and reports kCaptureDeviceChanged.
        if (expected && !same_format(*expected, format)) {
            ::CoTaskMemFree(mix);
            started.set_value(kCaptureDeviceChanged);
            return;
        }
        // Auto-reset event that the client signals each time a buffer is ready.
        kf::win::Handle ready(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                            (endpoint == CaptureEndpoint::Loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0);
        // The duration is in 100-nanosecond units; mix is freed right after, whether or not
        // Initialize succeeded.
        HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 2'000'000 /* 200 ms */, 0, mix, nullptr);
        ::CoTaskMemFree(mix);
        ComPtr<IAudioCaptureClient> capture;
        if (SUCCEEDED(hr)) hr = client->SetEventHandle(ready.get());
        if (SUCCEEDED(hr))
            hr = client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.out()));
        if (SUCCEEDED(hr)) hr = client->Start();
        if (FAILED(hr)) {
            started.set_value(hr_text(hr));
            return;
        }
        // start returns success from here on; later failures reach the caller only through
        // on_error.
        started.set_value("");

        std::string silence;
        for (;;) {
            HANDLE waits[2] = {stop_.get(), ready.get()};
            // The timeout also drains a loopback stream whose endpoint plays nothing (no events then).
            const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, 100);
            if (w == WAIT_OBJECT_0) break;
            if (w == WAIT_FAILED) {
                hr = HRESULT_FROM_WIN32(::GetLastError());
                break;
            }
            UINT32 packet = 0;
            // Drains every waiting packet on each wake; a failed GetNextPacketSize leaves hr
            // failed and ends the loop below.
            while (SUCCEEDED(hr = capture->GetNextPacketSize(&packet)) && packet > 0) {
                BYTE* data = nullptr;
                UINT32 frames = 0;
                DWORD buffer_flags = 0;
                hr = capture->GetBuffer(&data, &frames, &buffer_flags, nullptr, nullptr);
                if (FAILED(hr)) break;
                // For example, 480 frames at 8 bytes per frame give 3840 bytes.
                const std::size_t bytes = std::size_t(frames) * format.bytes_per_frame;
                if (bytes > 0) {
                    // With the silent flag the buffer's bytes are not used: zeros of the same
                    // length are sent instead.
                    if (buffer_flags & AUDCLNT_BUFFERFLAGS_SILENT) {
                        silence.assign(bytes, '\0');
                        on_data(silence.data(), bytes);
                    } else {
                        on_data(data, bytes);
                    }
                }
                // Each buffer is released with the frame count GetBuffer returned, before the next
                // one is asked for.
                capture->ReleaseBuffer(frames);
            }
            if (FAILED(hr)) break;
        }
        // Reached on the stop event or on a failure; after a stop hr still holds the last success,
        // so on_error stays quiet.
        client->Stop();
        // The endpoint went away (unplugged, the sound service restarted): say so once.
        if (FAILED(hr) && on_error) on_error();
    }

    kf::win::Handle stop_;
    std::thread thread_;
};

}  // namespace

Result<CaptureFormat> default_capture_format(CaptureEndpoint endpoint) {
    // On a thread of its own: the caller's thread may be in another COM apartment.
    Result<CaptureFormat> result = kf::fail("The sound system could not start");
    std::thread([&] {
        ComApartment com;
        if (!com.ok) return;
        ComPtr<IMMDevice> device;
        ComPtr<IAudioClient> client;
        WAVEFORMATEX* mix = nullptr;
        CaptureFormat format;
        auto opened = open_client(endpoint, device, client, &mix, format);
        ::CoTaskMemFree(mix);
        if (opened) {
            result = format;
        } else {
            result = opened.failure();
        }
    }).join();
    return result;
}

// Returns the stream only once its thread reports a started client; on failure the stream's
// destructor runs with the thread already joined.
Result<std::unique_ptr<CaptureStream>> start_capture(CaptureEndpoint endpoint, CaptureData on_data,
                                                     CaptureError on_error, const CaptureFormat* expected) {
    auto stream = std::make_unique<WasapiStream>();
    if (auto started = stream->start(endpoint, std::move(on_data), std::move(on_error), expected); !started)
        return started.failure();
    return std::unique_ptr<CaptureStream>(std::move(stream));
}

}  // namespace kf::platform::win
