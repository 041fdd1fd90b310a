#include "common/clock.h"

#include <algorithm>

namespace kf {

void WakeSignal::notify() {
    std::lock_guard lk(mu_);
    pending_ = true;
    for (auto* cv : waiters_) cv->notify_all();
}

bool WakeSignal::take() {
    std::lock_guard lk(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
}

namespace {
// Registers a condition variable with a wake signal for the length of one wait.
struct WakeRegistration {
    WakeSignal* sig;
    std::condition_variable_any* cv;
    std::mutex* sig_mu;
    std::vector<std::condition_variable_any*>* list;
    WakeRegistration(WakeSignal* s, std::condition_variable_any* c, std::mutex* m,
                     std::vector<std::condition_variable_any*>* l)
        : sig(s), cv(c), sig_mu(m), list(l) {
        if (!sig) return;
        std::lock_guard lk(*sig_mu);
        list->push_back(cv);
    }
    ~WakeRegistration() {
        if (!sig) return;
        std::lock_guard lk(*sig_mu);
        list->erase(std::remove(list->begin(), list->end(), cv), list->end());
    }
};
}  // namespace

std::chrono::steady_clock::time_point RealClock::now() { return std::chrono::steady_clock::now(); }
std::chrono::system_clock::time_point RealClock::wall_now() { return std::chrono::system_clock::now(); }

// The wake signal's own mutex guards `pending_`; the clock's mutex guards the cv wait.
// A notify takes only the signal's mutex and pokes the cv, so a wake arriving between
// the pending check and the wait is caught by the timed re-check below (at most 50 ms late).
WaitResult RealClock::wait_for(Millis d, WakeSignal* wake) {
    auto deadline = std::chrono::steady_clock::now() + d;
    std::condition_variable_any local_cv;
    std::mutex local_mu;
    WakeRegistration reg(wake, &local_cv, wake ? &wake->mu_ : nullptr, wake ? &wake->waiters_ : nullptr);
    {
        std::lock_guard lk(mu_);
        if (stopped_) return WaitResult::Stopped;
    }
    // Stop notifications go through cv_; poll both in short slices.
    std::unique_lock lk(local_mu);
    for (;;) {
        if (wake && wake->take()) return WaitResult::Woken;
        {
            std::lock_guard g(mu_);
            if (stopped_) return WaitResult::Stopped;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return WaitResult::Elapsed;
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
        local_cv.wait_for(lk, slice);
    }
}

void RealClock::stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
}

bool RealClock::stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
}

VirtualClock::VirtualClock(std::chrono::system_clock::time_point wall_start) : wall_start_(wall_start) {}

std::chrono::steady_clock::time_point VirtualClock::now() {
    std::lock_guard lk(mu_);
    return std::chrono::steady_clock::time_point(offset_);
}

std::chrono::system_clock::time_point VirtualClock::wall_now() {
    std::lock_guard lk(mu_);
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

WaitResult VirtualClock::wait_for(Millis d, WakeSignal* wake) {
    std::unique_lock lk(mu_);
    waits_.push_back(d);
    if (stopped_) return WaitResult::Stopped;
    if (wake && wake->take()) return WaitResult::Woken;
    if (!hold_) {
        offset_ += d;
        return WaitResult::Elapsed;
    }
    auto deadline = offset_ + d;
    ++waiting_;
    cv_.notify_all();
    WaitResult r = WaitResult::Elapsed;
    for (;;) {
        if (stopped_) { r = WaitResult::Stopped; break; }
        if (wake && wake->take()) { r = WaitResult::Woken; break; }
        if (offset_ >= deadline || !hold_) {
            if (!hold_ && offset_ < deadline) offset_ = deadline;
            break;
        }
        cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    --waiting_;
    cv_.notify_all();
    return r;
}

void VirtualClock::stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
}

bool VirtualClock::stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
}

void VirtualClock::hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
}

void VirtualClock::advance(Millis d) {
    std::lock_guard lk(mu_);
    offset_ += d;
    cv_.notify_all();
}

void VirtualClock::set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard lk(mu_);
    wall_start_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

std::vector<Millis> VirtualClock::waits() const {
    std::lock_guard lk(mu_);
    return waits_;
}

size_t VirtualClock::waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
}

bool VirtualClock::wait_until_waiting(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return waiting_ >= n; });
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_secs() { return unix_secs(std::chrono::system_clock::now()); }

}  // namespace kf
