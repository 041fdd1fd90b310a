// The two threads that drain a child's standard output and standard error while its runner
// waits for the child. Each system reads its pipes its own way (`Reader`: a type with
// `run()`, `bytes` and `cut`); what they share is how the threads are started, how the
// runner waits for them with a bound, and that they are always told to stop and joined
// before the runner returns.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/reader_latch.h"

namespace kf::platform {

template <class Reader>
class OutputReaders {
public:
    // Starts a thread for each captured stream. `tell_to_stop` makes both readers leave soon
    // (after taking what is already waiting in their pipes).
    OutputReaders(Reader out, bool capture_out, Reader err, bool capture_err, std::function<void()> tell_to_stop)
        : out_(std::move(out)),
          err_(std::move(err)),
          running_(int(capture_out) + int(capture_err)),
          tell_to_stop_(std::move(tell_to_stop)) {
        if (capture_out) out_thread_ = std::thread([this] { read_pipe_to_end(out_); });
        if (capture_err) err_thread_ = std::thread([this] { read_pipe_to_end(err_); });
    }
    ~OutputReaders() { stop(); }
    OutputReaders(const OutputReaders&) = delete;
    OutputReaders& operator=(const OutputReaders&) = delete;

    // Once the child has ended its output is in the pipes: waits for both readers to reach
    // their pipes' end, but no longer than `grace`, since a descendant that keeps a pipe open
    // must not hold the runner.
    void wait_for_ends(std::chrono::milliseconds grace) {
        latch_.wait_until(running_, std::chrono::steady_clock::now() + grace);
    }

    // Tells the readers to stop and joins them; later calls do nothing.
    void stop() {
        if (!out_thread_.joinable() && !err_thread_.joinable()) return;
        tell_to_stop_();
        if (out_thread_.joinable()) out_thread_.join();
        if (err_thread_.joinable()) err_thread_.join();
    }

    // Stops the readers and moves what they kept into the result.
    void hand_over(ProcessResult& result) {
        stop();
        result.out = std::move(out_.bytes);
        result.err = std::move(err_.bytes);
        result.out_cut = out_.cut;
        result.err_cut = err_.cut;
    }

private:
    void read_pipe_to_end(Reader& reader) {
        reader.run();
        latch_.arrive();
    }

    Reader out_;
    Reader err_;
    int running_;
    std::function<void()> tell_to_stop_;
    ReaderLatch latch_;
    std::thread out_thread_;
    std::thread err_thread_;
};

}  // namespace kf::platform
