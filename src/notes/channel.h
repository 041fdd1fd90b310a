#pragma once
// A one-producer, one-consumer channel between the notes threads. Each end closes when its
// handle is dropped: the receiver then sees the end of the stream, the sender a failed send.
// The channel may be bounded; a sender can still force one message past the bound (the
// session's final piece must never be lost).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kf::notes {

enum class SendResult { Sent, Full, Closed };

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    SendResult send(T value, bool force) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (receiver_closed_) return SendResult::Closed;
            if (!force && queue_.size() >= capacity_) return SendResult::Full;
            queue_.push_back(std::move(value));
        }
        cv_.notify_all();
        return SendResult::Sent;
    }

    std::optional<T> receive() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    // Waits at most `limit` for a message; nothing when the time ran out or the sender is gone.
    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> limit, bool* closed = nullptr) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, limit, [&] { return !queue_.empty() || sender_closed_; });
        if (closed) *closed = queue_.empty() && sender_closed_;
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    void close_sender() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            sender_closed_ = true;
        }
        cv_.notify_all();
    }
    void close_receiver() {
        std::lock_guard<std::mutex> lock(mu_);
        receiver_closed_ = true;
        queue_.clear();  // nobody will read them; free the memory now
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return queue_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    std::size_t capacity_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { reset(); }

    // Full when the bound is reached (unless `force`); Closed when the receiver is gone.
    SendResult send(T value, bool force = false) {
        if (!s_) return SendResult::Closed;
        return s_->send(std::move(value), force);
    }
    void reset() {
        if (s_) s_->close_sender();
        s_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(s_); }

private:
    std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Blocks for the next message; nothing once the sender is gone and the queue is empty.
    std::optional<T> receive() { return s_ ? s_->receive() : std::nullopt; }
    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> limit, bool* closed = nullptr) {
        if (!s_) {
            if (closed) *closed = true;
            return std::nullopt;
        }
        return s_->receive_for(limit, closed);
    }
    std::size_t queued() const { return s_ ? s_->size() : 0; }
    void reset() {
        if (s_) s_->close_receiver();
        s_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(s_); }

private:
    std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = std::numeric_limits<std::size_t>::max()) {
    auto s = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kf::notes
