/*
 * ThreadPool keeps one queue under one mutex and starts a new thread only when no worker is
 * waiting and fewer than max exist; otherwise it wakes one waiting worker. Workers run tasks with
 * the lock released and exit only when stopping and the queue is empty, so shutdown runs what was
 * queued first. Runtime owns three pools: tasks (up to 64 threads), blocking (up to 32) and a
 * one-thread fallback for main-thread calls until a poster is set. Its shutdown stops the clock,
 * then joins the pools in turn.
 */
#include "common/runtime.h"

#include <pthread.h>

#include "common/log.h"

namespace kf {

ThreadPool::ThreadPool(std::string name, size_t max_threads) : name_(std::move(name)), max_(max_threads) {}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::post(std::function<void()> task) {
    std::lock_guard lk(mu_);
    // Tasks posted after shutdown are dropped without notice.
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // With max 64, two busy workers and none waiting, a third post starts a third thread; with one
    // worker waiting, it is woken instead.
    if (idle_ == 0 && threads_.size() < max_) {
        threads_.emplace_back([this] { worker(); });
    } else {
        cv_.notify_one();
    }
}

void ThreadPool::worker() {
    // Linux caps thread names at 16 bytes including the terminator, so the name is cut to 15; a
    // longer one would make the call fail.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lk(mu_);
    for (;;) {
        // idle_ counts workers inside the wait; post reads it to decide whether a new thread is
        // needed.
        ++idle_;
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        // An empty queue after waking means stopping was set; otherwise a queued task is taken
        // even while stopping.
        if (queue_.empty()) return;  // stopping and drained
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released while the task runs, so posts and other workers are not held up.
        lk.unlock();
        try {
            task();
        } catch (...) {
            // A task's failure must not take the pool down. Tasks report their own errors;
            // one that escaped is a fault, so it leaves a line for whoever reads the log.
            log_line("a background task (" + name_ + ") ended with an exception: " + current_exception_text());
        }
        lk.lock();
    }
}

void ThreadPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        cv_.notify_all();
        // The threads are taken out under the lock and joined outside it, because workers need mu_
        // to finish.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

Runtime::Runtime(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), tasks_("kf-task", 64), blocking_("kf-blocking", 32), fallback_main_("kf-main", 1) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { tasks_.post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { blocking_.post(std::move(task)); }

void Runtime::post_to_main(std::function<void()> fn) {
    MainPoster poster;
    {
        std::lock_guard lk(poster_mu_);
        // The poster is copied under the lock and called outside it, so a slow or blocking poster
        // never holds poster_mu_ against set_main_poster.
        poster = poster_;
    }
    if (poster) poster(std::move(fn));
    else fallback_main_.post(std::move(fn));
}

void Runtime::set_main_poster(MainPoster poster) {
    std::lock_guard lk(poster_mu_);
    poster_ = std::move(poster);
}

void Runtime::shutdown() {
    // The clock is stopped before the joins, so tasks waiting on it can return and let their pool
    // drain.
    clock_->stop();
    tasks_.shutdown();
    blocking_.shutdown();
    // The fallback pool's single thread runs main-thread calls one at a time, in posting order.
    fallback_main_.shutdown();
}

}  // namespace kf
