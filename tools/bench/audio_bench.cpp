// The notes engine's audio path without a sound server: deliveries of 20 ms fragments go
// through the data callbacks (format conversion and mixing down to mono), each ~30 s piece
// is taken and resampled to 16 kHz, for the microphone and the computer's sound at once.
// Also the resampler's own throughput.
//
//   kf_bench_audio [seconds-of-audio=300]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "notes/capture.h"
#include "notes/resample.h"

using namespace kf;
using namespace kf::notes;

namespace {

struct SourceSetup {
    const char* name;
    SampleFormat format;
    std::uint32_t channels;
    std::uint32_t rate;
};

// One 20 ms fragment of interleaved samples in the source's format: a tone plus a little noise.
std::vector<unsigned char> make_fragment(const SourceSetup& s) {
    const std::size_t frames = s.rate / 50;
    const std::size_t n = frames * s.channels;
    std::vector<float> x(n);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(i / s.channels) / s.rate;
        x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.01 * ((seed >> 8) / 16777216.0 - 0.5));
    }
    std::vector<unsigned char> out;
    auto put = [&](const auto& v) {
        const auto* p = reinterpret_cast<const unsigned char*>(&v);
        out.insert(out.end(), p, p + sizeof v);
    };
    for (float v : x) {
        switch (s.format) {
            case SampleFormat::F32: put(v); break;
            case SampleFormat::I16: put(static_cast<std::int16_t>(std::lrint(v * 32767))); break;
            case SampleFormat::I32: put(static_cast<std::int32_t>(std::lrint(static_cast<double>(v) * 2147483647.0))); break;
            case SampleFormat::U8: put(static_cast<std::uint8_t>(std::lrint(v * 127) + 128)); break;
            default: std::abort();
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    bench::print_machine();

    // Typical pairs: a 48 kHz stereo float microphone with 44.1 kHz stereo 16-bit computer
    // sound, and two harder ones.
    const std::pair<SourceSetup, SourceSetup> setups[] = {
        {{"mic F32 2ch 48 kHz", SampleFormat::F32, 2, 48000}, {"sys I16 2ch 44.1 kHz", SampleFormat::I16, 2, 44100}},
        {{"mic I16 1ch 16 kHz", SampleFormat::I16, 1, 16000}, {"sys F32 2ch 48 kHz", SampleFormat::F32, 2, 48000}},
        {{"mic I32 2ch 96 kHz", SampleFormat::I32, 2, 96000}, {"sys F32 8ch 48 kHz", SampleFormat::F32, 8, 48000}},
        {{"mic U8 1ch 8 kHz", SampleFormat::U8, 1, 8000}, {"sys I16 6ch 44.1 kHz", SampleFormat::I16, 6, 44100}},
    };
    std::printf("capture + mix + resample, %d s of audio per setup, 20 ms deliveries, a piece every 30 s:\n", seconds);
    for (const auto& [mic, sys] : setups) {
        auto mic_buf = std::make_shared<SampleBuffer>(), sys_buf = std::make_shared<SampleBuffer>();
        auto mic_cb = make_data_callback(mic.format, mic_buf, mic.channels);
        auto sys_cb = make_data_callback(sys.format, sys_buf, sys.channels);
        if (!mic_cb || !sys_cb) return 1;
        const auto mic_frag = make_fragment(mic), sys_frag = make_fragment(sys);
        std::size_t out_mic = 0, out_sys = 0;
        const int fragments = seconds * 50;
        const double c0 = bench::thread_cpu_seconds(), w0 = bench::wall_seconds();
        for (int f = 1; f <= fragments; ++f) {
            (*mic_cb)(mic_frag.data(), mic_frag.size());
            (*sys_cb)(sys_frag.data(), sys_frag.size());
            if (f % (30 * 50) == 0 || f == fragments) {
                out_mic += resample_to_16k(mic_buf->take(), mic.rate).size();
                out_sys += resample_to_16k(sys_buf->take(), sys.rate).size();
            }
        }
        const double cpu = bench::thread_cpu_seconds() - c0, wall = bench::wall_seconds() - w0;
        const std::size_t want = static_cast<std::size_t>(seconds) * kTargetRate;
        if (out_mic + 2 < want || out_mic > want || out_sys + 2 * seconds / 30 + 2 < want || out_sys > want) {
            std::fprintf(stderr, "unexpected output lengths: %zu and %zu samples for %zu\n", out_mic, out_sys, want);
            return 1;
        }
        std::printf("  %-20s + %-22s %7.3f ms CPU per second of audio (%.4f%% of one CPU; %.0fx real time)\n",
                    mic.name, sys.name, cpu * 1e3 / seconds, 100.0 * cpu / seconds, seconds / wall);
    }

    // The cost of one delivery by how full the buffer already is: taken after every
    // delivery, every second, and every 30 s as the capture thread does.
    {
        const SourceSetup mic{"mic F32 2ch 48 kHz", SampleFormat::F32, 2, 48000};
        const auto frag = make_fragment(mic);
        std::printf("mixing one 20 ms delivery (%s) by how long the buffer goes untaken:\n", mic.name);
        for (int every : {1, 50, 30 * 50}) {
            auto buf = std::make_shared<SampleBuffer>();
            auto cb = make_data_callback(mic.format, buf, mic.channels);
            const int fragments = seconds * 50;
            const double c0 = bench::thread_cpu_seconds();
            for (int f = 1; f <= fragments; ++f) {
                (*cb)(frag.data(), frag.size());
                if (f % every == 0) buf->take();
            }
            const double cpu = bench::thread_cpu_seconds() - c0;
            std::printf("  taken every %5.2f s: %7.2f us per delivery\n", every / 50.0, cpu * 1e6 / fragments);
        }
    }

    std::printf("resample_to_16k alone (a 30 s piece, mono):\n");
    for (std::uint32_t rate : {48000u, 44100u, 96000u, 22050u, 8000u, 16000u}) {
        std::vector<float> piece(static_cast<std::size_t>(rate) * 30);
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<float>(std::sin(0.01 * i));
        volatile std::size_t sink = 0;
        const double per_s = bench::rate_per_second([&] { sink = resample_to_16k(piece, rate).size(); }, 0.5);
        (void)sink;
        std::printf("  %6u Hz -> 16 kHz  %8.1f M input samples/s  (%.2f ms per 30 s piece, %.0fx real time)\n", rate,
                    per_s * piece.size() / 1e6, 1e3 / per_s, per_s * 30);
    }
    return 0;
}
