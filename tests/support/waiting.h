#pragma once
// Waiting in real time for something a test cannot be told about.
#include <chrono>
#include <functional>
#include <thread>

namespace kf::testing {

// Whether `done` holds within `limit`, asked every few milliseconds. Asks once more after the
// limit: a loaded machine may not come back to the loop before it has passed.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool last = std::chrono::steady_clock::now() >= end;
        if (done()) return true;
        if (last) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kf::testing
