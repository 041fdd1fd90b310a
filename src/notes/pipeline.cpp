#include "notes/pipeline.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "notes/commands.h"
#include "notes/echo_filter.h"
#include "notes/upload.h"
#include "platform/process.h"

namespace kf::notes {

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the session shows as its error. A failed upload is the most pressing; a transcription
// error stays until a piece transcribes again, so a transcriber that fails on every piece
// cannot hide behind uploads that succeed.
class SessionErrors {
public:
    explicit SessionErrors(RecordingStats& stats) : stats_(stats) {}
    void set_upload(std::optional<std::string> e) { upload_ = std::move(e), publish(); }
    void set_transcription(std::optional<std::string> e) { transcription_ = std::move(e), publish(); }
    void set_behind(bool on) { behind_ = on, publish(); }
    const std::optional<std::string>& transcription() const { return transcription_; }

private:
    void publish() {
        if (upload_) stats_.set_error(upload_);
        else if (transcription_) stats_.set_error(transcription_);
        else if (behind_) stats_.set_error(std::string(kFallingBehind));
        else stats_.set_error(std::nullopt);
    }
    RecordingStats& stats_;
    std::optional<std::string> upload_;
    std::optional<std::string> transcription_;
    bool behind_ = false;
};

void drop_front(std::deque<Segment>& q, std::size_t n) {
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(std::min(n, q.size())));
}

// Ends the session's transcriptions once a stop has waited `grace` for them: the running
// transcriber is killed through the runner's control, and later pieces are not transcribed.
// Watches in real time (a quarter-second look at the stop flag), apart from the session's
// clock, because the transcription thread it guards is blocked in the transcriber.
class StopWatchdog {
public:
    StopWatchdog(std::shared_ptr<StopFlag> stopping, platform::ProcessControl& control, std::chrono::milliseconds grace)
        : thread_([this, stopping = std::move(stopping), &control, grace] {
              std::unique_lock lk(mu_);
              while (!done_ && !(stopping && stopping->load())) cv_.wait_for(lk, std::chrono::milliseconds(250));
              if (done_ || cv_.wait_for(lk, grace, [this] { return done_; })) return;
              control.cancel();
          }) {}
    ~StopWatchdog() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Closing requests that may fail before the session gives up; accepted ones do not count.
constexpr int kClosingTries = 3;

}  // namespace

json Segment::to_json() const {
    return json{{"seq", seq}, {"speaker", speaker}, {"start_ms", start_ms}, {"end_ms", end_ms}, {"text", text}};
}

float rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

bool worth_transcribing(std::span<const float> samples) { return !samples.empty() && rms(samples) >= kSilenceRms; }

void sort_segments_by_start_ms(std::vector<Segment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.start_ms < b.start_ms; });
}

std::vector<Segment> build_piece_segments(std::uint64_t index, std::uint64_t offset_ms,
                                          const std::vector<TranscriptLine>& system_lines,
                                          const std::vector<TranscriptLine>& mic_lines) {
    const std::uint64_t base = index > std::numeric_limits<std::uint64_t>::max() / 1000
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : index * 1000;
    std::vector<Segment> out;
    auto make = [&](const TranscriptLine& l, std::size_t pos, const char* speaker) {
        return Segment{sat_add(base, pos), speaker, sat_add(l.start_ms, offset_ms), sat_add(l.end_ms, offset_ms),
                       l.text};
    };
    for (std::size_t i = 0; i < system_lines.size(); ++i) out.push_back(make(system_lines[i], i, "others"));
    for (std::size_t i = 0; i < mic_lines.size(); ++i) {
        if (is_echo(mic_lines[i].text, system_lines)) continue;  // keeps its position number
        out.push_back(make(mic_lines[i], i, "me"));
    }
    sort_segments_by_start_ms(out);
    return out;
}

json capture_body(bool finish, const std::deque<Segment>& queue, std::size_t count) {
    json segs = json::array();
    for (std::size_t i = 0; i < count && i < queue.size(); ++i) segs.push_back(queue[i].to_json());
    return json{{"action", finish ? "finish" : "segments"}, {"segments", std::move(segs)}};
}

namespace {

using Ending = std::pair<std::string, bool>;  // the session's last sentence and whether it is a success

// One session's transcription thread, step by step: each piece is transcribed and its text
// queued, the head of the queue goes to the service, and once the pieces end the closing
// requests send what is left; then the outcome is recorded and shown.
class SessionRun {
public:
    SessionRun(Notes& notes, const platform::Services& app, SessionConfig cfg)
        : notes_(notes),
          app_(app),
          cfg_(std::move(cfg)),
          clock_(app.runtime->clock()),
          stats_(*cfg_.stats),
          errors_(stats_),
          transcribe_(cfg_.transcriber) {
        if (!transcribe_) {
            TranscribeContext ctx = transcribe_context(notes, &clock_);
            ctx.control = &control_;
            transcribe_ = [ctx](std::span<const float> s, std::string_view tag) {
                return transcribe_chunk(ctx, s, tag);
            };
        }
        watchdog_.emplace(cfg_.stopping, control_, cfg_.stop_grace);
    }

    void run() {
        std::optional<Ending> end = take_pieces();
        if (!end) end = stats_.stopped_by_site.load() ? Ending{kStoppedFromWebsite, false} : closing_requests();
        finish(judged(std::move(*end)));
    }

private:
    // Until the final piece has gone out, or the capture side has gone without one. The end
    // is known here only when the final piece emptied the queue.
    std::optional<Ending> take_pieces() {
        while (true) {
            std::optional<AudioPiece> piece = cfg_.pieces->pop();
            if (!piece) return std::nullopt;
            transcribe_piece(*piece);
            note_falling_behind();
            stats_.transcribing.store(false);

            const UploadOutcome o = upload_head(piece->last);
            stats_.backlog.store(queue_.size());
            if (o == UploadOutcome::Accepted) {
                errors_.set_upload(std::nullopt);
                if (piece->last && queue_.empty()) return Ending{kNotesSaved, true};
            } else if (o == UploadOutcome::StoppedBySite) {
                stats_.stopped_by_site.store(true);
                if (cfg_.stopping) cfg_.stopping->store(true);
                if (cfg_.capture_wake) cfg_.capture_wake->notify();
            } else {
                errors_.set_upload(std::string(kCantReach));
            }
            if (piece->last) return std::nullopt;
        }
    }

    // One source of a piece; once a stop has outwaited its grace, nothing more is transcribed.
    TranscribeResult transcribe_source(std::span<const float> samples, std::string_view tag) {
        if (control_.cancelled()) return fail(kTranscriberEndedAtStop);
        TranscribeResult r = transcribe_(samples, tag);
        if (!r && control_.cancelled()) return fail(kTranscriberEndedAtStop);
        return r;
    }

    // The piece's text goes into the queue; a piece whose transcription failed adds nothing.
    // While the program shuts down (its clock stopped) no new transcriber is started: the
    // session only hands over what it already has.
    void transcribe_piece(const AudioPiece& piece) {
        const bool shutting_down = clock_.stopped();
        stats_.transcribing.store(!shutting_down);
        std::vector<TranscriptLine> sys_lines, mic_lines;
        bool failed = false, ran = false;
        if (!shutting_down && worth_transcribing(piece.system)) {
            ran = true;
            TranscribeResult r = transcribe_source(piece.system, "s");
            if (r) sys_lines = std::move(*r);
            else failed = true, errors_.set_transcription(r.error());
        }
        if (!failed && !shutting_down && worth_transcribing(piece.mic)) {
            ran = true;
            TranscribeResult r = transcribe_source(piece.mic, "m");
            if (r) mic_lines = std::move(*r);
            else failed = true, sys_lines.clear(), errors_.set_transcription(r.error());
        }
        if (failed) {
            ++transcribe_failed_;
            return;
        }
        if (ran) {
            ++transcribed_ok_;
            errors_.set_transcription(std::nullopt);
        }
        std::vector<Segment> segs = build_piece_segments(piece.index, piece.offset_ms, sys_lines, mic_lines);
        std::uint64_t words = 0;
        for (const auto& s : segs) words += count_words(s.text);
        stats_.words.fetch_add(words);
        stats_.segments.fetch_add(segs.size());
        for (auto& s : segs) queue_.push_back(std::move(s));
    }

    // Pieces the capture side had to skip because this thread fell behind.
    void note_falling_behind() {
        const std::uint64_t skipped = cfg_.pieces->skipped();
        if (skipped > skipped_seen_) errors_.set_behind(true);
        else if (cfg_.pieces->size() == 0) errors_.set_behind(false);
        skipped_seen_ = skipped;
    }

    // One upload of the head of the queue. "finish" goes only with the batch that empties it,
    // so the service never hears "finish" while text is still on its way.
    UploadOutcome upload_head(bool may_finish, bool must_finish = false) {
        const std::size_t n = std::min(kCaptureBatch, queue_.size());
        const bool finish = must_finish || (may_finish && n == queue_.size());
        const UploadOutcome o = post_capture(notes_, clock_, cfg_.token, capture_body(finish, queue_, n));
        if (o == UploadOutcome::Accepted) drop_front(queue_, n);
        return o;
    }

    // The session's last request is always a "finish" carrying what is left: while the
    // service accepts, the queue drains 200 at a time; the try after two failed ones is the
    // finish even when more than one batch remains (what does not fit is lost).
    Ending closing_requests() {
        int failed = 0;
        while (true) {
            const bool final_chance = failed == kClosingTries - 1;
            const bool finish = final_chance || queue_.size() <= kCaptureBatch;
            const UploadOutcome o = upload_head(true, final_chance);
            stats_.backlog.store(queue_.size());
            if (o == UploadOutcome::Accepted) {
                errors_.set_upload(std::nullopt);
                if (finish) return queue_.empty() ? Ending{kNotesSaved, true} : Ending{kSomeTextNotSent, false};
            } else if (o == UploadOutcome::NotDelivered) {
                errors_.set_upload(std::string(kCantReach));
                clock_.wait_for(Millis(5000));
                if (++failed == kClosingTries) break;
            } else {
                break;
            }
        }
        return Ending{stats_.stopped_by_site.load() ? kStoppedFromWebsite : kSomeTextNotSent, false};
    }

    // Everything reached the service, but nothing could be turned into text: not a success.
    Ending judged(Ending end) const {
        if (end.second && transcribe_failed_ > 0 && transcribed_ok_ == 0) {
            std::string msg = kNothingTranscribed;
            if (errors_.transcription()) msg += " " + *errors_.transcription();
            return Ending{std::move(msg), false};
        }
        return end;
    }

    // Records the outcome, clears the recording and tells the person.
    void finish(const Ending& end) {
        watchdog_.reset();
        const NotesOutcome outcome{cfg_.meeting_id, end.first, end.second};
        {
            std::lock_guard<std::mutex> lock(notes_.mu);
            if (notes_.recording && notes_.recording->stats == cfg_.stats) notes_.recording.reset();
            notes_.last = outcome.to_json();
        }
        set_notes_tray_state(app_, false);
        if (app_.shell) app_.shell->close_window("notes");
        if (app_.notifier) app_.notifier->notify(kNotesOffTitle, outcome.message);
        cfg_.pieces->close_receiver();
    }

    Notes& notes_;
    const platform::Services& app_;
    SessionConfig cfg_;
    Clock& clock_;
    RecordingStats& stats_;
    SessionErrors errors_;
    platform::ProcessControl control_;
    Transcriber transcribe_;
    std::optional<StopWatchdog> watchdog_;
    std::deque<Segment> queue_;
    std::uint64_t transcribed_ok_ = 0;  // successful transcriber runs
    std::uint64_t transcribe_failed_ = 0;
    std::uint64_t skipped_seen_ = 0;
};

}  // namespace

void run_notes_session(Notes& notes, const platform::Services& app, SessionConfig cfg) {
    SessionRun(notes, app, std::move(cfg)).run();
}

}  // namespace kf::notes
