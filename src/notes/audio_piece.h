#pragma once
// One cut of a recording: both sources, mono, 16 kHz, as the capture thread hands them to
// the transcription thread. Pieces are moved, never copied (30 s of two sources is ~3.8 MB).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"

namespace kf::notes {

struct AudioPiece {
    std::vector<float> mic;       // microphone, empty when it was not open at the cut
    std::vector<float> system;    // computer sound, empty when it was not open at the cut
    std::uint64_t index = 0;      // 0 for the first piece of a session
    std::uint64_t offset_ms = 0;  // start of the piece, after the capture start
    bool last = false;            // the stop flag was set at the cut: the session's final piece
};

// Pieces waiting for the transcriber. About four minutes of audio fit; when the transcriber
// falls further behind, new pieces are skipped (and counted) instead of memory growing
// without limit. The final piece is always taken, so a session can always end.
inline constexpr std::size_t kPieceQueueCapacity = 8;

class PieceQueue {
public:
    enum class Push { Queued, Skipped, Closed };

    explicit PieceQueue(std::size_t capacity = kPieceQueueCapacity) : capacity_(capacity) {}
    PieceQueue(const PieceQueue&) = delete;
    PieceQueue& operator=(const PieceQueue&) = delete;

    // Never blocks. Closed when the receiving side has gone (`close_receiver`).
    Push push(AudioPiece&& piece);
    // Blocks until a piece arrives, or answers nothing once the sender has finished and the
    // queue is empty. `limit` bounds the wait in real time (nothing on expiry too).
    std::optional<AudioPiece> pop(std::optional<Millis> limit = std::nullopt);
    // The capture thread has ended: no more pieces will come.
    void close_sender();
    // The transcription thread has gone: pushes fail from now on, queued pieces are dropped.
    void close_receiver();

    std::size_t size() const;
    std::uint64_t skipped() const;
    bool sender_closed() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<AudioPiece> queue_;
    std::size_t capacity_;
    std::uint64_t skipped_ = 0;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

}  // namespace kf::notes
