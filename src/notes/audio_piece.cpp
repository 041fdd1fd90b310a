/*
 * Keeps the hand-off between capture and transcription bounded. Every member takes mu_, and each
 * change is announced on cv_ after the lock is released, so a woken waiter does not stall on it.
 */
#include "notes/audio_piece.h"

namespace kf::notes {

PieceQueue::Push PieceQueue::push(AudioPiece&& piece) {
    {
        std::lock_guard lk(mu_);
        if (receiver_closed_) return Push::Closed;
        // With capacity 8 and 8 pieces queued, a ninth piece is skipped and counted, but a last
        // piece still goes in as the ninth.
        if (queue_.size() >= capacity_ && !piece.last) {
            ++skipped_;
            return Push::Skipped;
        }
        queue_.push_back(std::move(piece));
    }
    cv_.notify_all();
    return Push::Queued;
}

std::optional<AudioPiece> PieceQueue::pop(std::optional<Millis> limit) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return !queue_.empty() || sender_closed_ || receiver_closed_; };
    if (limit) {
        if (!cv_.wait_for(lk, *limit, ready)) return std::nullopt;
    } else {
        cv_.wait(lk, ready);
    }
    // After close_sender, queued pieces are still handed out until the queue is empty.
    if (queue_.empty() || receiver_closed_) return std::nullopt;
    AudioPiece p = std::move(queue_.front());
    queue_.pop_front();
    return p;
}

void PieceQueue::close_sender() {
    {
        std::lock_guard lk(mu_);
        sender_closed_ = true;
    }
    cv_.notify_all();
}

void PieceQueue::close_receiver() {
    {
        std::lock_guard lk(mu_);
        receiver_closed_ = true;
        queue_.clear();
    }
    cv_.notify_all();
}

std::size_t PieceQueue::size() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

std::uint64_t PieceQueue::skipped() const {
    std::lock_guard lk(mu_);
    return skipped_;
}

bool PieceQueue::sender_closed() const {
    std::lock_guard lk(mu_);
    return sender_closed_;
}

}  // namespace kf::notes
