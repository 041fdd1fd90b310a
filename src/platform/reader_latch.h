// Lets a process runner wait, with a bound, for its output readers to reach the end of
// their pipes: a grandchild that keeps a pipe open must not hold the runner forever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kf::platform {

struct ReaderLatch {
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
    void arrive() {
        std::lock_guard lock(mutex);
        ++finished;
        cv.notify_all();
    }
    void wait_until(int count, std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex);
        cv.wait_until(lock, until, [&] { return finished >= count; });
    }
};

}  // namespace kf::platform
