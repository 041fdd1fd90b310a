#pragma once
// Time as the program sees it. Every wait in a background loop goes through a Clock so
// tests can run hours of schedule on virtual time, and a WakeSignal can cut a wait short.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kf {

using Millis = std::chrono::milliseconds;

// Single-permit wake-up: notify() while nobody waits leaves one pending wake; more
// notifications before it is consumed collapse into that one.
class WakeSignal {
public:
    void notify();
    // Consumes a pending wake without waiting; true when there was one.
    bool take();

private:
    friend class RealClock;
    friend class VirtualClock;
    std::mutex mu_;
    bool pending_ = false;
    std::vector<std::condition_variable_any*> waiters_;
};

enum class WaitResult { Elapsed, Woken, Stopped };

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time for waits and deadlines.
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Wall-clock time for timestamps.
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    // Waits for `d`, or until `wake` (if given) is notified, or until stop() is called.
    virtual WaitResult wait_for(Millis d, WakeSignal* wake = nullptr) = 0;
    // Ends every current and future wait with Stopped (used at shutdown).
    virtual void stop() = 0;
    virtual bool stopped() const = 0;
};

// Waits sleep until their deadline, a wake or stop: no polling, so an idle program
// between check-ins costs nothing.
class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override;
    std::chrono::system_clock::time_point wall_now() override;
    WaitResult wait_for(Millis d, WakeSignal* wake = nullptr) override;
    void stop() override;
    bool stopped() const override;

private:
    struct Waiter {
        std::mutex* mu;
        std::condition_variable_any* cv;
    };
    mutable std::mutex mu_;  // guards waiters_
    std::vector<Waiter> waiters_;
    std::atomic<bool> stopped_{false};
};

// Test clock. Each wait advances virtual time at once by the waited duration (or less
// when a wake is pending) and records the duration, so schedules run instantly.
// With hold(true), waits block until advance() moves time past their deadline.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::chrono::system_clock::time_point wall_start =
                              std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    std::chrono::steady_clock::time_point now() override;
    std::chrono::system_clock::time_point wall_now() override;
    WaitResult wait_for(Millis d, WakeSignal* wake = nullptr) override;
    void stop() override;
    bool stopped() const override;

    void hold(bool on);
    void advance(Millis d);
    void set_wall(std::chrono::system_clock::time_point t);
    std::vector<Millis> waits() const;  // every duration asked for, in order
    size_t waiting() const;             // threads blocked right now (hold mode)
    // Blocks the caller (in real time, up to `limit`) until `n` threads are waiting.
    bool wait_until_waiting(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    std::chrono::steady_clock::duration offset_{};
    std::chrono::system_clock::time_point wall_start_;
    std::vector<Millis> waits_;
    bool hold_ = false;
    bool stopped_ = false;
    // Deadlines of the waits blocked in hold mode. A wait whose deadline advance() has
    // passed no longer counts as waiting, even before its thread has run again: otherwise
    // a test that advances and then waits for the thread to wait again would see the old
    // wait and go on while the thread is still acting on the last step.
    std::vector<std::chrono::steady_clock::duration> blocked_;
    size_t still_waiting() const;
};

// Whole seconds since 1970-01-01 UTC, 0 for any time before it.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t);
std::uint64_t unix_now_secs();

}  // namespace kf
