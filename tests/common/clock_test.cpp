#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock.h"

namespace kf {
namespace {

using namespace std::chrono;

TEST(UnixSecs, BeforeAndAtTheEpoch) {
    struct Case {
        system_clock::time_point t;
        std::uint64_t want;
    } cases[] = {
        {system_clock::time_point(seconds(-5)), 0},
        {system_clock::time_point(milliseconds(-1)), 0},
        {system_clock::time_point(milliseconds(0)), 0},
        {system_clock::time_point(milliseconds(900)), 0},
        {system_clock::time_point(seconds(1)), 1},
        {system_clock::time_point(milliseconds(1'700'000'000'999)), 1'700'000'000},
    };
    for (const auto& c : cases) EXPECT_EQ(unix_secs(c.t), c.want);
}

TEST(VirtualClockTest, WaitsAdvanceTimeAndAreRecorded) {
    VirtualClock clock;
    auto start = clock.now();
    EXPECT_EQ(clock.wait_for(seconds(20)), WaitResult::Elapsed);
    EXPECT_EQ(clock.wait_for(seconds(7200)), WaitResult::Elapsed);
    EXPECT_EQ(clock.now() - start, seconds(7220));
    EXPECT_EQ(clock.waits(), (std::vector<Millis>{seconds(20), seconds(7200)}));
}

TEST(VirtualClockTest, PendingWakeEndsTheWaitWithoutAdvancing) {
    VirtualClock clock;
    WakeSignal wake;
    wake.notify();
    wake.notify();  // collapses into one
    auto start = clock.now();
    EXPECT_EQ(clock.wait_for(seconds(30), &wake), WaitResult::Woken);
    EXPECT_EQ(clock.now(), start);
    EXPECT_EQ(clock.wait_for(seconds(30), &wake), WaitResult::Elapsed);
}

TEST(VirtualClockTest, HeldWaitsEndOnAdvanceOrWake) {
    VirtualClock clock;
    clock.hold(true);
    WakeSignal wake;
    WaitResult r1{}, r2{};
    std::thread a([&] { r1 = clock.wait_for(seconds(10)); });
    ASSERT_TRUE(clock.wait_until_waiting(1));
    clock.advance(seconds(10));
    a.join();
    EXPECT_EQ(r1, WaitResult::Elapsed);
    std::thread b([&] { r2 = clock.wait_for(seconds(10), &wake); });
    ASSERT_TRUE(clock.wait_until_waiting(1));
    wake.notify();
    b.join();
    EXPECT_EQ(r2, WaitResult::Woken);
}

// A test steps a thread by advancing and then waiting for it to wait again: the wait that
// the advance ended must not count, or the test goes on while the thread is still at work.
TEST(VirtualClockTest, AnAdvancedWaitNoLongerCountsAsWaiting) {
    VirtualClock clock;
    clock.hold(true);
    std::atomic<int> steps{0};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            clock.wait_for(milliseconds(200));
            std::this_thread::sleep_for(milliseconds(30));  // the step's work
            steps.fetch_add(1);
        }
        clock.wait_for(milliseconds(200));
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock.wait_until_waiting(1));
        EXPECT_EQ(steps.load(), i);
        clock.advance(milliseconds(200));
        EXPECT_EQ(clock.waiting(), 0u);
    }
    ASSERT_TRUE(clock.wait_until_waiting(1));
    EXPECT_EQ(steps.load(), 3);
    clock.hold(false);
    worker.join();
}

TEST(RealClockTest, WakeAndStopCutWaitsShort) {
    RealClock clock;
    WakeSignal wake;
    auto t0 = steady_clock::now();
    std::thread waker([&] {
        // The real clock shows no sign of a waiter; a wake that comes first is kept for the wait.
        std::this_thread::sleep_for(milliseconds(50));
        wake.notify();
    });
    EXPECT_EQ(clock.wait_for(seconds(30), &wake), WaitResult::Woken);
    waker.join();
    EXPECT_LT(steady_clock::now() - t0, seconds(5));
    EXPECT_EQ(clock.wait_for(milliseconds(20)), WaitResult::Elapsed);
    std::thread stopper([&] {
        // As above: a stop that comes first ends the wait all the same.
        std::this_thread::sleep_for(milliseconds(50));
        clock.stop();
    });
    EXPECT_EQ(clock.wait_for(seconds(30)), WaitResult::Stopped);
    stopper.join();
    EXPECT_EQ(clock.wait_for(seconds(30)), WaitResult::Stopped);
}

}  // namespace
}  // namespace kf
