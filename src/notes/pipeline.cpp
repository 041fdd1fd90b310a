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
    StopWatchdog(std::shared_ptr<StopFlag> stopping, platform::ProcessControl& control,
                 std::chrono::milliseconds grace)
        : thread_([this, stopping = std::move(stopping), &control, grace] {
              std::unique_lock lk(mu_);
              while (!done_ && !(stopping && stopping->load()))
                  cv_.wait_for(lk, std::chrono::milliseconds(250));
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

void run_notes_session(Notes& notes, const platform::Services& app, SessionConfig cfg) {
    Clock& clock = app.runtime->clock();
    RecordingStats& stats = *cfg.stats;
    SessionErrors errors(stats);
    platform::ProcessControl control;
    Transcriber transcribe = cfg.transcriber;
    if (!transcribe) {
        TranscribeContext ctx = transcribe_context(notes, &clock);
        ctx.control = &control;
        transcribe = [ctx](std::span<const float> s, std::string_view tag) { return transcribe_chunk(ctx, s, tag); };
    }
    // One source of a piece; once a stop has outwaited its grace, nothing more is transcribed.
    auto transcribe_source = [&](std::span<const float> samples, std::string_view tag) {
        if (control.cancelled()) return TranscribeResult{false, {}, kTranscriberEndedAtStop};
        TranscribeResult r = transcribe(samples, tag);
        if (!r.ok && control.cancelled()) r.error = kTranscriberEndedAtStop;
        return r;
    };
    std::optional<StopWatchdog> watchdog;
    watchdog.emplace(cfg.stopping, control, cfg.stop_grace);

    std::deque<Segment> queue;
    std::uint64_t transcribed_ok = 0;  // successful transcriber runs
    std::uint64_t transcribe_failed = 0;
    std::uint64_t skipped_seen = 0;
    std::optional<std::pair<std::string, bool>> end;  // end sentence and ok, once known

    // One upload of the head of the queue. "finish" goes only with the batch that empties it,
    // so the service never hears "finish" while text is still on its way.
    auto upload_head = [&](bool may_finish, bool must_finish = false) {
        const std::size_t n = std::min(kCaptureBatch, queue.size());
        const bool finish = must_finish || (may_finish && n == queue.size());
        const UploadOutcome o = post_capture(notes, clock, cfg.token, capture_body(finish, queue, n));
        if (o == UploadOutcome::Accepted) drop_front(queue, n);
        return o;
    };

    while (true) {
        std::optional<AudioPiece> got = cfg.pieces->pop();
        if (!got) break;  // the capture thread has gone without a final piece
        AudioPiece piece = std::move(*got);

        // While the program shuts down (its clock stopped) no new transcriber is started:
        // the session only hands over what it already has.
        const bool shutting_down = clock.stopped();
        stats.transcribing.store(!shutting_down);
        std::vector<TranscriptLine> sys_lines, mic_lines;
        bool failed = false, ran = false;
        if (!shutting_down && worth_transcribing(piece.system)) {
            ran = true;
            TranscribeResult r = transcribe_source(piece.system, "s");
            if (r.ok) sys_lines = std::move(r.lines);
            else failed = true, errors.set_transcription(r.error);
        }
        if (!failed && !shutting_down && worth_transcribing(piece.mic)) {
            ran = true;
            TranscribeResult r = transcribe_source(piece.mic, "m");
            if (r.ok) mic_lines = std::move(r.lines);
            else failed = true, sys_lines.clear(), errors.set_transcription(r.error);
        }
        if (failed) {
            ++transcribe_failed;
        } else {
            if (ran) {
                ++transcribed_ok;
                errors.set_transcription(std::nullopt);
            }
            std::vector<Segment> segs = build_piece_segments(piece.index, piece.offset_ms, sys_lines, mic_lines);
            std::uint64_t words = 0;
            for (const auto& s : segs) words += count_words(s.text);
            stats.words.fetch_add(words);
            stats.segments.fetch_add(segs.size());
            for (auto& s : segs) queue.push_back(std::move(s));
        }
        // Pieces the capture side had to skip because this thread fell behind.
        const std::uint64_t skipped = cfg.pieces->skipped();
        if (skipped > skipped_seen) errors.set_behind(true);
        else if (cfg.pieces->size() == 0) errors.set_behind(false);
        skipped_seen = skipped;
        stats.transcribing.store(false);

        const UploadOutcome o = upload_head(piece.last);
        stats.backlog.store(queue.size());
        if (o == UploadOutcome::Accepted) {
            errors.set_upload(std::nullopt);
            if (piece.last) {
                if (queue.empty()) end = std::make_pair(std::string(kNotesSaved), true);
                break;
            }
        } else if (o == UploadOutcome::StoppedBySite) {
            stats.stopped_by_site.store(true);
            if (cfg.stopping) cfg.stopping->store(true);
            if (piece.last) break;
        } else {
            errors.set_upload(std::string(kCantReach));
            if (piece.last) break;
        }
    }

    if (!end) {
        if (stats.stopped_by_site.load()) {
            end = std::make_pair(std::string(kStoppedFromWebsite), false);
        } else {
            // The session's last request is always a "finish" carrying what is left: while the
            // service accepts, the queue drains 200 at a time; the try after two failed ones is
            // the finish even when more than one batch remains (what does not fit is lost).
            int failed = 0;
            while (!end) {
                const std::size_t before = queue.size();
                const bool final_chance = failed == kClosingTries - 1;
                const bool finish = final_chance || before <= kCaptureBatch;
                const UploadOutcome o = upload_head(true, final_chance);
                stats.backlog.store(queue.size());
                if (o == UploadOutcome::Accepted) {
                    errors.set_upload(std::nullopt);
                    if (finish)
                        end = queue.empty() ? std::make_pair(std::string(kNotesSaved), true)
                                            : std::make_pair(std::string(kSomeTextNotSent), false);
                } else if (o == UploadOutcome::NotDelivered) {
                    errors.set_upload(std::string(kCantReach));
                    clock.wait_for(Millis(5000));
                    if (++failed == kClosingTries) break;
                } else {
                    break;
                }
            }
            if (!end)
                end = std::make_pair(std::string(stats.stopped_by_site.load() ? kStoppedFromWebsite : kSomeTextNotSent),
                                     false);
        }
    }
    // Everything reached the service, but nothing could be turned into text: not a success.
    if (end->second && transcribe_failed > 0 && transcribed_ok == 0) {
        std::string msg = kNothingTranscribed;
        if (errors.transcription()) msg += " " + *errors.transcription();
        end = std::make_pair(std::move(msg), false);
    }

    watchdog.reset();
    const NotesOutcome outcome{cfg.meeting_id, end->first, end->second};
    {
        std::lock_guard<std::mutex> lock(notes.mu);
        if (notes.recording && notes.recording->stats == cfg.stats) notes.recording.reset();
        notes.last = outcome.to_json();
    }
    set_notes_tray_state(app, false);
    if (app.shell) app.shell->close_window("notes");
    if (app.notifier) app.notifier->notify("AI notes are off", outcome.message);
    cfg.pieces->close_receiver();
}

}  // namespace kf::notes
