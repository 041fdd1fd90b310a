#pragma once
// Small timing helpers shared by the measuring programs: wall and CPU clocks, repeated
// runs summarised by their best and median, and the machine's description.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kf::bench {

inline double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time (user + system) of this process, all threads, in seconds.
inline double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU time of the calling thread only.
inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds another process (all its threads, also ended ones) has used, from the kernel's
// nanosecond count; /proc's utime and stime come in 10 ms ticks, which moves a measurement of
// a few dozen of them by a third. 0 when the process is gone.
inline double process_cpu_seconds(pid_t pid) {
    clockid_t clock{};
    if (::clock_getcpuclockid(pid, &clock) != 0) return 0;
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Summary {
    double best = 0;
    double median = 0;
    std::size_t runs = 0;
};

inline Summary summarise(std::vector<double> samples) {
    Summary s;
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    s.runs = samples.size();
    s.best = samples.front();
    const auto n = samples.size();
    s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return s;
}

// Calls `f` repeatedly for at least `min_seconds` (and at least once); the calls per second.
inline double rate_per_second(const std::function<void()>& f, double min_seconds = 1.0, std::size_t batch = 1) {
    std::size_t calls = 0;
    const double start = wall_seconds();
    double now = start;
    do {
        for (std::size_t i = 0; i < batch; ++i) f();
        calls += batch;
        now = wall_seconds();
    } while (now - start < min_seconds);
    return static_cast<double>(calls) / (now - start);
}

inline std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "unknown CPU";
}

inline void print_machine() {
    std::printf("machine: %s, %ld logical CPUs\n", cpu_model().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace kf::bench
