// The notes engine's audio path without a sound server: deliveries of 20 ms fragments go
// through the data callbacks (format conversion and mixing down to mono), each ~30 s piece
// is taken and resampled to 16 kHz, for the microphone and the computer's sound at once.
// Also the resampler's own throughput. With a PulseAudio server (eval "$(scripts/ci-audio)"),
// also the real path: the capture thread recording both sources while tones play into the
// test sinks, against two `parec` clients recording the same sources with the same fragment
// size, CPU per second of audio for each.
//
//   kf_bench_audio [seconds-of-audio=300] [seconds-per-real-run=20] [rounds=7] [real]
// ("real": the real path only).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "notes/capture.h"
#include "notes/notes_state.h"
#include "notes/linux/pulse_source.h"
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
        const std::size_t frame = i / s.channels;
        const double t = static_cast<double>(frame) / s.rate;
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
            case SampleFormat::I32:
                put(static_cast<std::int32_t>(std::lrint(static_cast<double>(v) * 2147483647.0)));
                break;
            case SampleFormat::U8: put(static_cast<std::uint8_t>(std::lrint(v * 127) + 128)); break;
            default: std::abort();
        }
    }
    return out;
}

// ---- the real path on a sound server ------------------------------------------------

// CPU seconds one thread has used: the first number in its schedstat, in nanoseconds;
// nothing when the thread is gone.
std::optional<double> thread_cpu_seconds(const std::filesystem::path& task) {
    std::ifstream in(task / "schedstat");
    unsigned long long ns = 0;
    if (!(in >> ns)) return std::nullopt;
    return static_cast<double>(ns) / 1e9;
}

// This process's threads by name with the CPU seconds each has used.
std::vector<std::pair<std::string, double>> thread_cpu() {
    std::vector<std::pair<std::string, double>> out;
    const std::string task = "/proc/" + std::to_string(::getpid()) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(task)) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (auto cpu = thread_cpu_seconds(e.path())) out.emplace_back(e.path().filename().string() + " " + name, *cpu);
    }
    return out;
}

pid_t spawn_shell(const std::string& command) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Both sides are measured the same way: started, given `kSettle` to connect and reach a
// steady state, then their CPU over the same `seconds` of wall time.
constexpr auto kSettle = std::chrono::seconds(2);

// CPU seconds of the capture thread's whole road (this process, all threads) over `seconds`,
// with the CPU each thread of the process used over that time in `threads`.
double capture_cpu(std::chrono::milliseconds fragment, int seconds,
                   std::vector<std::pair<std::string, double>>& threads) {
    auto pieces = std::make_shared<PieceQueue>();
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::optional<std::string>> ready;
    auto ready_f = ready.get_future();
    CaptureThreadArgs args;
    args.backend = std::make_shared<PulseCaptureBackend>(std::nullopt, std::chrono::seconds(5), fragment);
    args.clock = std::make_shared<RealClock>();
    args.pieces = pieces;
    args.ready = [&](std::optional<std::string> r) { ready.set_value(std::move(r)); };
    args.stopping = stopping;
    args.stats = std::make_shared<RecordingStats>();
    args.wake = std::make_shared<WakeSignal>();  // as a session gives it
    auto wake = args.wake;
    std::thread t(notes_capture_thread, std::move(args));
    if (ready_f.get()) {
        t.join();
        return -1;
    }
    std::this_thread::sleep_for(kSettle);
    const auto t0 = thread_cpu();
    const double c0 = bench::process_cpu_seconds(::getpid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = bench::process_cpu_seconds(::getpid()) - c0;
    threads.clear();
    for (const auto& [name, used] : thread_cpu()) {
        double before = 0;
        for (const auto& [n0, u0] : t0)
            if (n0 == name) before = u0;
        threads.emplace_back(name, used - before);
    }
    stopping->store(true);
    wake->notify();
    t.join();
    std::size_t got = 0;
    while (auto p = pieces->pop(std::chrono::milliseconds(10))) got += p->system.size() + p->mic.size();
    if (got < static_cast<std::size_t>(seconds) * kTargetRate) std::fprintf(stderr, "  (only %zu samples came)\n", got);
    return cpu;
}

// CPU seconds of two parec clients on the same sources, formats and fragment size.
double parec_cpu(std::chrono::milliseconds fragment, int seconds) {
    const std::string lat = " --latency-msec=" + std::to_string(fragment.count());
    const pid_t a = spawn_shell("exec parec --device=spk.monitor --format=s16le --rate=44100 --channels=2" + lat +
                                " >/dev/null 2>&1");
    const pid_t b = spawn_shell("exec parec --device=micsink.monitor --format=float32le --rate=48000 --channels=1" +
                                lat + " >/dev/null 2>&1");
    std::this_thread::sleep_for(kSettle);
    const double c0 = bench::process_cpu_seconds(a) + bench::process_cpu_seconds(b);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = bench::process_cpu_seconds(a) + bench::process_cpu_seconds(b) - c0;
    for (pid_t p : {a, b}) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
    }
    return cpu;
}

void real_path(int seconds, int rounds) {
    if (std::system("pactl info >/dev/null 2>&1") != 0 || std::system("command -v parec >/dev/null") != 0 ||
        std::system("command -v sox >/dev/null") != 0) {
        std::printf("real path: no sound server, parec or sox (eval \"$(scripts/ci-audio)\"); skipped\n");
        return;
    }
    char tmpl[] = "/tmp/kf-bench-audio-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string spk = dir + "/spk.wav", mic = dir + "/mic.wav";
    const int total = 2 * rounds * (seconds + 2) + 30;  // every run below plays over the same tones
    std::system(("sox -n -r 44100 -c 2 " + spk + " synth " + std::to_string(total) + " sine 440 gain -12").c_str());
    std::system(("sox -n -r 48000 -c 1 " + mic + " synth " + std::to_string(total) + " sine 300 gain -12").c_str());
    const pid_t play_spk = spawn_shell("exec paplay --device=spk " + spk);
    const pid_t play_mic = spawn_shell("exec paplay --device=micsink " + mic);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::printf(
        "real path on the sound server (%d s per run; microphone 48 kHz mono float, computer sound\n"
        "44.1 kHz stereo 16-bit), CPU per second of audio as %% of one CPU, runs interleaved:\n",
        seconds);
    for (auto fragment : {kPulseFragment}) {
        std::vector<double> ours, theirs;
        std::vector<std::pair<std::string, double>> threads;
        for (int round = 0; round < rounds; ++round) {
            ours.push_back(100.0 * capture_cpu(fragment, seconds, threads) / seconds);
            theirs.push_back(100.0 * parec_cpu(fragment, seconds) / seconds);
            std::printf("  round %d: capture %.3f%%, two parec %.3f%%, ratio %.2f\n", round + 1, ours.back(),
                        theirs.back(), theirs.back() > 0 ? ours.back() / theirs.back() : 0.0);
            // Where this process's share went, thread by thread.
            for (const auto& [name, used] : threads) {
                if (used > 0) std::printf("      thread %-24s %.3f%%\n", name.c_str(), 100.0 * used / seconds);
            }
            std::fflush(stdout);  // a long run shows its rounds as they come
        }
        const auto o = bench::summarise(ours), t = bench::summarise(theirs);
        std::printf(
            "  %3lld ms fragments: capture thread %.3f%% (best %.3f%%), two parec %.3f%% (best %.3f%%),"
            " ratio %.2f (medians of %d rounds)\n",
            static_cast<long long>(fragment.count()), o.median, o.best, t.median, t.best,
            t.median > 0 ? o.median / t.median : 0.0, rounds);
    }
    for (pid_t p : {play_spk, play_mic}) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const int real_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    bench::print_machine();
    real_path(real_seconds, rounds);
    if (argc > 4 && std::string(argv[4]) == "real") return 0;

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
        std::vector<float> mic_raw, sys_raw;
        const int fragments = seconds * 50;
        const double c0 = bench::thread_cpu_seconds(), w0 = bench::wall_seconds();
        for (int f = 1; f <= fragments; ++f) {
            (*mic_cb)(mic_frag.data(), mic_frag.size());
            (*sys_cb)(sys_frag.data(), sys_frag.size());
            if (f % (30 * 50) == 0 || f == fragments) {
                // As the capture thread does: the taken storage goes back to the buffer.
                mic_buf->take_into(mic_raw);
                sys_buf->take_into(sys_raw);
                out_mic += resample_to_16k(mic_raw, mic.rate).size();
                out_sys += resample_to_16k(sys_raw, sys.rate).size();
            }
        }
        const double cpu = bench::thread_cpu_seconds() - c0, wall = bench::wall_seconds() - w0;
        const std::size_t want = static_cast<std::size_t>(seconds) * kTargetRate;
        if (out_mic + 2 < want || out_mic > want || out_sys + 2 * seconds / 30 + 2 < want || out_sys > want) {
            std::fprintf(stderr, "unexpected output lengths: %zu and %zu samples for %zu\n", out_mic, out_sys, want);
            return 1;
        }
        std::printf("  %-20s + %-22s %7.3f ms CPU per second of audio (%.4f%% of one CPU; %.0fx real time)\n", mic.name,
                    sys.name, cpu * 1e3 / seconds, 100.0 * cpu / seconds, seconds / wall);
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
        for (std::size_t i = 0; i < piece.size(); ++i)
            piece[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
        volatile std::size_t sink = 0;
        const double per_s = bench::rate_per_second([&] { sink = resample_to_16k(piece, rate).size(); }, 0.5);
        (void)sink;
        std::printf("  %6u Hz -> 16 kHz  %8.1f M input samples/s  (%.2f ms per 30 s piece, %.0fx real time)\n", rate,
                    per_s * static_cast<double>(piece.size()) / 1e6, 1e3 / per_s, per_s * 30);
    }
    return 0;
}
