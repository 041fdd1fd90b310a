#pragma once
// The program's threads: a task pool for background work (loops, async commands),
// a blocking pool for job actions and dialogs, and a way back to the main thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace kf {

// Grows a thread per task when none is idle, up to `max_threads`; idle threads retire.
class ThreadPool {
public:
    ThreadPool(std::string name, size_t max_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> task);
    // Stops taking tasks and joins every thread after the queue drains.
    void shutdown();

private:
    void worker();
    std::string name_;
    size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    using MainPoster = std::function<void(std::function<void()>)>;

    explicit Runtime(std::shared_ptr<Clock> clock = std::make_shared<RealClock>());
    ~Runtime();

    // Background task (update loop, check-in loop, async commands).
    void spawn(std::function<void()> task);
    // Work that may block for long (a job's action, a modal dialog awaited from a worker).
    void spawn_blocking(std::function<void()> task);

    template <class F>
    auto run_blocking(F f) -> std::future<decltype(f())> {
        using R = decltype(f());
        auto p = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto fut = p->get_future();
        spawn_blocking([p] { (*p)(); });
        return fut;
    }

    // Runs `fn` on the main (UI) thread. Until the shell installs its poster, calls go to
    // a private serial thread, which is what library tests see.
    void post_to_main(std::function<void()> fn);
    void set_main_poster(MainPoster poster);
    // Runs `fn` on the main thread and waits for its result (never call from the main thread).
    template <class F>
    auto call_on_main(F f) -> decltype(f()) {
        using R = decltype(f());
        auto p = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto fut = p->get_future();
        post_to_main([p] { (*p)(); });
        return fut.get();
    }

    Clock& clock() { return *clock_; }
    std::shared_ptr<Clock> clock_ptr() { return clock_; }

    // Ends waits on the clock and joins the pools.
    void shutdown();

private:
    std::shared_ptr<Clock> clock_;
    ThreadPool tasks_;
    ThreadPool blocking_;
    ThreadPool fallback_main_;
    std::mutex poster_mu_;
    MainPoster poster_;
};

}  // namespace kf
