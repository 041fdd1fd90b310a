/*
 * Implements the wake signal and the two clocks. A RealClock wait registers its condition variable
 * twice: in the clock's registry so stop() can reach it, and in the WakeSignal's list so notify()
 * can. VirtualClock keeps time as one offset under its mutex. Its waits normally jump the offset
 * forward at once; in hold mode they block until advance() passes their deadline, so tests can
 * step through a schedule. unix_secs turns wall time into whole seconds.
 */
#include "common/clock.h"

#include <algorithm>

namespace kf {

void WakeSignal::notify() {
    std::lock_guard lk(mu_);
    // pending_ is set under mu_ before notifying, so a waiter checks it either before sleeping or
    // after waking, and never misses it.
    pending_ = true;
    for (auto* cv : waiters_) cv->notify_all();
}

bool WakeSignal::take() {
    std::lock_guard lk(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
}

std::chrono::steady_clock::time_point RealClock::now() { return std::chrono::steady_clock::now(); }
std::chrono::system_clock::time_point RealClock::wall_now() { return std::chrono::system_clock::now(); }

// A wait sleeps on the wake signal's own mutex (or a private one), so a notify, which takes
// that mutex, can never slip in between the check and the sleep. stop() reaches every
// sleeping wait through the registry under each waiter's mutex for the same reason.
WaitResult RealClock::wait_for(Millis d, WakeSignal* wake) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    std::mutex own_mu;
    // Sleeping on the wake's own mutex means notify(), which holds that mutex, cannot run between
    // the pending check and the sleep.
    std::mutex& mu = wake ? wake->mu_ : own_mu;
    std::condition_variable_any cv;
    {
        std::lock_guard reg(mu_);
        // mu_ is only held here while mu is not. stop() holds mu_ while taking each waiter's
        // mutex, so the two never lock in opposite order.
        waiters_.push_back(Waiter{&mu, &cv});
    }
    WaitResult result = WaitResult::Elapsed;
    {
        std::unique_lock lk(mu);
        if (wake) wake->waiters_.push_back(&cv);
        for (;;) {
            // Stop is checked before a pending wake, so a stopped clock reports Stopped even when
            // a wake is waiting.
            if (stopped_.load()) {
                result = WaitResult::Stopped;
                break;
            }
            if (wake && wake->pending_) {
                // The wake is consumed in place because the wake's mutex is already held here.
                // Calling take() would lock it again.
                wake->pending_ = false;
                result = WaitResult::Woken;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            cv.wait_until(lk, deadline);
        }
        // The local condition variable is unlisted before it is destroyed, so a later notify()
        // never touches it.
        if (wake)
            wake->waiters_.erase(std::remove(wake->waiters_.begin(), wake->waiters_.end(), &cv), wake->waiters_.end());
    }
    std::lock_guard reg(mu_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; }),
                   waiters_.end());
    return result;
}

void RealClock::stop() {
    // The flag is set before the registry is walked. A wait that registers afterwards sees it on
    // its first check.
    stopped_.store(true);
    std::lock_guard reg(mu_);
    for (auto& w : waiters_) {
        std::lock_guard lk(*w.mu);
        w.cv->notify_all();
    }
}

bool RealClock::stopped() const { return stopped_.load(); }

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
    // Every requested duration is recorded, including waits that return Stopped or Woken at once.
    waits_.push_back(d);
    if (stopped_) return WaitResult::Stopped;
    if (wake && wake->take()) return WaitResult::Woken;
    if (!hold_) {
        // Without hold, time jumps straight ahead: an offset of 0 with a wait of 5000 ms leaves
        // the offset at 5000 ms and returns Elapsed.
        offset_ += d;
        return WaitResult::Elapsed;
    }
    auto deadline = offset_ + d;
    // Notifying here lets wait_until_waiting see the new blocked wait.
    blocked_.push_back(deadline);
    cv_.notify_all();
    WaitResult r = WaitResult::Elapsed;
    for (;;) {
        if (stopped_) {
            r = WaitResult::Stopped;
            break;
        }
        if (wake && wake->take()) {
            r = WaitResult::Woken;
            break;
        }
        if (offset_ >= deadline || !hold_) {
            // Releasing hold finishes the wait as if its time had passed. With an offset of 2 s
            // and a deadline of 5 s, the offset becomes 5 s.
            if (!hold_ && offset_ < deadline) offset_ = deadline;
            break;
        }
        // Polls every 5 ms because this wait is not in the wake's list, so notify() cannot reach
        // it. A wake is only noticed through take().
        cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    // Removes one entry with this deadline. Two waits with equal deadlines leave entries that
    // cannot be told apart, so either one can go.
    blocked_.erase(std::find(blocked_.begin(), blocked_.end(), deadline));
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
    // Moves the starting point rather than the offset, so wall_now() returns t at once and steady
    // time is unchanged.
    wall_start_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

std::vector<Millis> VirtualClock::waits() const {
    std::lock_guard lk(mu_);
    return waits_;
}

size_t VirtualClock::waiting() const {
    std::lock_guard lk(mu_);
    return still_waiting();
}

size_t VirtualClock::still_waiting() const {
    // Needs mu_ held by the caller. Only deadlines still ahead of the offset count: blocked waits
    // at 3 s and 6 s with an offset of 4 s give 1.
    if (stopped_ || !hold_) return 0;
    return static_cast<size_t>(
        std::count_if(blocked_.begin(), blocked_.end(), [&](auto deadline) { return deadline > offset_; }));
}

bool VirtualClock::wait_until_waiting(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return still_waiting() >= n; });
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // Times before 1970 give 0. The cast truncates, so 1.9 s becomes 1.
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_secs() { return unix_secs(std::chrono::system_clock::now()); }

}  // namespace kf
