#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/runtime.h"

namespace kf {
namespace {

TEST(RuntimeTest, TasksRunInParallelAndBlockingWorkReturnsItsValue) {
    Runtime rt(std::make_shared<RealClock>());
    // Two tasks that each wait for the other prove they do not share one thread.
    std::atomic<int> arrived{0};
    std::promise<void> done1, done2;
    auto rendezvous = [&](std::promise<void>& done) {
        ++arrived;
        while (arrived.load() < 2) std::this_thread::yield();
        done.set_value();
    };
    rt.spawn([&] { rendezvous(done1); });
    rt.spawn([&] { rendezvous(done2); });
    ASSERT_EQ(done1.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(done2.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto f = rt.run_blocking([] { return 42; });
    EXPECT_EQ(f.get(), 42);
}

TEST(RuntimeTest, MainPostsRunInOrderOnOneThread) {
    Runtime rt;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::mutex mu;
    for (int i = 0; i < 20; ++i)
        rt.post_to_main([&, i] {
            std::lock_guard lk(mu);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    EXPECT_EQ(rt.call_on_main([] { return 7; }), 7);
    std::lock_guard lk(mu);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(RuntimeTest, ShutdownEndsWaitingLoops) {
    Runtime rt;
    std::promise<WaitResult> result;
    rt.spawn([&] { result.set_value(rt.clock().wait_for(std::chrono::hours(2))); });
    // The real clock shows no sign of a waiter; a stop that comes first also gives Stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rt.shutdown();
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(f.get(), WaitResult::Stopped);
}

TEST(RuntimeTest, AThrowingTaskDoesNotStopThePool) {
    Runtime rt;
    rt.spawn([] { throw std::runtime_error("boom"); });
    auto f = rt.run_blocking([] { return 1; });
    rt.spawn([] {});
    EXPECT_EQ(f.get(), 1);
    std::promise<void> p;
    rt.spawn([&] { p.set_value(); });
    EXPECT_EQ(p.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// An exception that escapes a task is a fault nobody is shown: it leaves a line naming it.
TEST(RuntimeTest, AThrowingTaskLeavesALogLineNamingTheException) {
    ::testing::internal::CaptureStderr();
    {
        Runtime rt;
        rt.spawn([] { throw std::runtime_error("the disk went away"); });
        rt.spawn([] { throw 7; });
        rt.shutdown();  // joins the pool: both tasks have run
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Kelpford: a background task (kf-task) ended with an exception: the disk went away\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ended with an exception: an exception of no standard type\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace kf
