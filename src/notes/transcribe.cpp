/*
 * Turns one source's float samples into a 16 kHz mono 16-bit WAV in the private notes-tmp folder,
 * runs the local transcriber on it as a child process, deletes the file before judging the
 * outcome, and parses the bracketed timed lines on its output into TranscriptLine values. A
 * process-wide Running record ties each transcription to end_transcriptions_for_exit: once
 * `closing` is set no new one starts, and exit waits for `active` to reach zero (or its limit)
 * before emptying the folder. The parsing helpers saturate instead of wrapping, so absurd
 * timestamps end at u64 max.
 */
#include "notes/transcribe.h"

#include <condition_variable>
#include <mutex>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "common/known_folders.h"
#include "common/utf8_path.h"
#include "notes/file_io.h"
#include "notes/notes_state.h"
#include "notes/transcriber_files.h"
#include "notes/unicode_text.h"
#include "platform/process.h"

namespace kf::notes {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating: if a + b would pass u64 max the result is u64 max, e.g. sat_add(kMax - 1, 5) gives
// kMax.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// Same for products; b = 0 gives 0 without dividing, and sat_mul(kMax / 2 + 1, 2) gives kMax.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }

// Rounds half away from zero, then saturates into 0 ..= u64 max (NaN gives 0).
std::uint64_t round_to_u64(double v) {
    // Negative, zero and NaN inputs all give 0, so -0.4 and NaN both read as 0 ms.
    if (std::isnan(v) || v <= 0.0) return 0;
    // std::round rounds halves away from zero: 1.5 gives 2, 2.5 gives 3.
    const double r = std::round(v);
    // 2^64 is the first value past u64 max; casting it or anything above would be undefined, so
    // those saturate.
    if (r >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(r);
}

// Little-endian, low byte first, as the WAV format stores its fields.
void put_u16(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_u32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Only an optional leading '+' and then digits pass, so "-1", " 5" and "" give nothing; from_chars
// still rejects values too large for u64.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_float(std::string_view s) {
    // One leading '+' is stripped because from_chars does not take it; a second sign after it
    // ("+-1", "++1") is refused, or "+-1" would read as -1.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Any trailing text after the number, such as "2.5s", makes the whole part invalid.
    if (p != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero (the sign is kept).
        bool neg = s.front() == '-';
        bool tiny = false;
        // An exponent below zero means underflow.
        auto e = s.find_first_of("eE");
        // Only an exponent written with a minus ("1e-400") counts as underflow and gives a signed
        // zero; "-1e400" gives negative infinity.
        if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') tiny = true;
        if (tiny) return neg ? -0.0 : 0.0;
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

bool starts_ends(std::string_view t, char open, char close) {
    return !t.empty() && t.front() == open && t.back() == close;
}

}  // namespace

// NaN becomes 0 and values are clamped to -1..1, then scaled by 32767 and truncated toward zero:
// 0.5 gives 16383, -1.0 gives -32767.
std::int16_t wav_sample(float s) {
    if (std::isnan(s)) return 0;
    if (s > 1.0f) s = 1.0f;
    if (s < -1.0f) s = -1.0f;
    return static_cast<std::int16_t>(std::trunc(s * 32767.0f));
}

// The 44-byte header: RIFF size 36 + data bytes, a 16-byte fmt chunk (PCM format 1, 1 channel,
// 16000 Hz, 32000 bytes/s = 16000 × 2, block of 2 bytes, 16 bits), then the data size. One second,
// 16000 samples, gives data 32000, RIFF size 32036 and a 32044-byte file.
std::string build_wav(std::span<const float> samples) {
    const auto n = static_cast<std::uint32_t>(samples.size());
    std::string b;
    b.reserve(44 + 2 * samples.size());
    b += "RIFF";
    put_u32(b, 36u + 2u * n);
    b += "WAVE";
    b += "fmt ";
    put_u32(b, 16);
    put_u16(b, 1);
    put_u16(b, 1);
    put_u32(b, 16000);
    put_u32(b, 32000);
    put_u16(b, 2);
    put_u16(b, 16);
    b += "data";
    put_u32(b, 2u * n);
    // The int16 to uint16 cast keeps the two's-complement bits, so -1 is written as bytes FF FF.
    for (float s : samples) put_u16(b, static_cast<std::uint16_t>(wav_sample(s)));
    return b;
}

// Unknown (0) gives 2 threads and 1 gives 1; otherwise half the processors, at most 8: 4 gives 2,
// 3 gives 1, 32 gives 8.
unsigned transcriber_thread_count(unsigned p) {
    if (p == 0) return 2;
    if (p == 1) return 1;
    return std::min(p / 2, 8u);
}

// Splits the trimmed text at every colon and needs exactly three parts: "00:01:02.500" gives 0 +
// 60000 + 2500 = 62500 ms, while "01:02" or "1:2:3:4" give nothing.
std::optional<std::uint64_t> parse_timestamp_ms(std::string_view text) {
    const std::string t = trim_white_space(text);
    std::vector<std::string_view> parts;
    std::string_view rest(t);
    while (true) {
        auto c = rest.find(':');
        if (c == std::string_view::npos) {
            parts.push_back(rest);
            break;
        }
        parts.push_back(rest.substr(0, c));
        rest.remove_prefix(c + 1);
    }
    if (parts.size() != 3) return std::nullopt;
    auto h = parse_unsigned(parts[0]);
    auto m = parse_unsigned(parts[1]);
    auto s = parse_float(parts[2]);
    if (!h || !m || !s) return std::nullopt;
    return sat_add(sat_add(sat_mul(*h, 3'600'000), sat_mul(*m, 60'000)), round_to_u64(*s * 1000.0));
}

std::vector<TranscriptLine> parse_transcriber_output(std::string_view stdout_bytes) {
    std::vector<TranscriptLine> lines;
    const std::string text = to_valid_utf8(stdout_bytes);
    size_t pos = 0;
    // The `<=` lets a last line with no newline be read; setting pos past the end then stops the
    // loop. Empty output yields one empty line, skipped, so no lines.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view raw(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;

        const std::string line = trim_white_space(raw);
        if (line.empty() || line.front() != '[') continue;
        const size_t close = line.find(']');
        if (close == std::string::npos) continue;
        // The text between '[' and the first ']', split at "-->": "[00:00:00.000 --> 00:00:04.200]
        // Hello." gives start 0, end 4200 and body "Hello.".
        const std::string_view span = std::string_view(line).substr(1, close - 1);
        const size_t arrow = span.find("-->");
        if (arrow == std::string_view::npos) continue;
        auto start = parse_timestamp_ms(span.substr(0, arrow));
        auto end = parse_timestamp_ms(span.substr(arrow + 3));
        if (!start || !end) continue;
        std::string body = trim_white_space(std::string_view(line).substr(close + 1));
        if (!has_alphanumeric(body)) continue;
        // Bodies wholly wrapped in (), [] or ** are skipped, so "(music)" or "*laughs*" never
        // become lines.
        if (starts_ends(body, '(', ')') || starts_ends(body, '[', ']') || starts_ends(body, '*', '*')) continue;
        lines.push_back(TranscriptLine{std::move(body), *start, *end});
    }
    return lines;
}

// Milliseconds since the epoch, with times before it clamped to 0: tag "s" at 1234 ms gives
// "chunk-s-1234.wav".
std::string wav_file_name(std::string_view tag, std::chrono::system_clock::time_point wall) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    const std::uint64_t v = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    return "chunk-" + std::string(tag) + "-" + std::to_string(v) + ".wav";
}

// The path is returned even when ensure_private_dir fails; the caller's write then reports the
// error. Permissions are only tightened to owner-only when that call succeeds, and their error is
// ignored.
std::optional<fs::path> notes_tmp_dir(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    fs::path dir = *data_dir / kNotesTmpFolder;
    if (ensure_private_dir(dir)) {
        // An older folder may have been made with looser rights; audio belongs to this user only.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    return dir;
}

void empty_notes_tmp(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return;
    const fs::path dir = *data_dir / kNotesTmpFolder;
    std::error_code ec;
    // A missing folder or the first listing error simply ends the loop; only files and links are
    // removed, subfolders stay.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2) || it->is_symlink(ec2)) fs::remove(it->path(), ec2);
    }
}

namespace {
// Transcriptions under way (each holds its WAV piece), and whether the program is closing.
struct Running {
    std::mutex mu;
    std::condition_variable cv;
    // `active` counts transcriptions between their entry check and their Leave guard; `closing` is
    // set once and never cleared.
    int active = 0;
    bool closing = false;
};
// Never destroyed: transcription threads and the program's end use it while exit() runs
// static destructors (the display's loss ends the program through exit()).
Running& running() {
    static auto* r = new Running;
    return *r;
}
}  // namespace

// Order matters: `closing` goes first so no transcription can start after the child processes are
// killed, and the folder is emptied only after the wait, once running threads have had the chance
// to drop their pieces.
void end_transcriptions_for_exit(const std::optional<fs::path>& data_dir, std::chrono::milliseconds limit) {
    Running& r = running();
    {
        std::lock_guard lk(r.mu);
        r.closing = true;
    }
    platform::kill_all_child_processes();
    {
        // A killed transcriber's thread deletes its piece at once; a thread that started its
        // transcriber just now is not waited for beyond the limit (the child dies with us).
        std::unique_lock lk(r.mu);
        // Returns as soon as `active` is zero, or after `limit` even if some are still running.
        r.cv.wait_for(lk, limit, [&] { return r.active == 0; });
    }
    empty_notes_tmp(data_dir);
}

TranscribeContext transcribe_context(const Notes& notes, Clock* clock) {
    TranscribeContext ctx;
    ctx.data_dir = notes.data_dir();
    ctx.clock = clock;
    // hardware_concurrency may report 0, which transcriber_thread_count turns into 2 threads.
    ctx.logical_processors = std::thread::hardware_concurrency();
    return ctx;
}

TranscribeResult transcribe_chunk(const TranscribeContext& ctx, std::span<const float> samples, std::string_view tag) {
    Running& run = running();
    {
        std::lock_guard lk(run.mu);
        // The check and the increment share the lock with the exit's `closing` flag, so each
        // transcription is either refused or counted in the exit's wait.
        if (run.closing) return fail(kProgramClosing);
        ++run.active;
    }
    // The guard's destructor decrements `active` and wakes the exit's wait on every return path
    // after the increment, the early failures included.
    struct Leave {
        Running& run;
        ~Leave() {
            std::lock_guard lk(run.mu);
            --run.active;
            run.cv.notify_all();
        }
    } leave{run};
    const auto wdir = whisper_dir(ctx.data_dir);
    // Both folders are needed; whisper_dir gives nothing for an unknown or empty data path.
    if (!wdir || !ctx.data_dir) return fail(kNoAppFolder);
    // Creation errors show up as the write's error below.
    const fs::path tmp = notes_tmp_dir(ctx.data_dir).value_or(*ctx.data_dir / kNotesTmpFolder);
    const auto wall = ctx.clock ? ctx.clock->wall_now() : std::chrono::system_clock::now();
    const fs::path wav = tmp / wav_file_name(tag, wall);

    auto written = PieceFile::write(wav, build_wav(samples));
    if (!written) return written.failure();
    // Kept in an optional so the piece can be let go explicitly below, while the process result is
    // still in use.
    std::optional<PieceFile> piece(std::move(*written));

    platform::ProcessSpec spec;
    spec.program = path_to_utf8(*wdir / kTranscriberProgram);
    spec.working_dir = path_to_utf8(*wdir);
    spec.args = {"-m",  path_to_utf8(*wdir / kTranscriberModel),
                 "-f",  piece->reader_path(),
                 "-l",  "en",
                 "-np", "-sns",
                 "-t",  std::to_string(transcriber_thread_count(ctx.logical_processors))};
    spec.env = transcriber_environment(*wdir);
    spec.time_limit = ctx.time_limit;
    spec.die_with_parent = true;  // never outlives the program, however it ends
    spec.stdout_mode = platform::StreamMode::Capture;
    spec.stderr_mode = platform::StreamMode::Discard;
    // Blocks until the transcriber exits, exceeds ctx.time_limit or is stopped through
    // ctx.control.
    const platform::ProcessResult pr = platform::run_process(spec, ctx.control);

    piece.reset();  // the audio goes before the outcome is looked at

    switch (pr.status) {
        case platform::ProcessResult::Status::StartFailed:
        case platform::ProcessResult::Status::WaitFailed: return fail(kTranscriberDidNotStart + pr.error_text);
        case platform::ProcessResult::Status::TimedOut: return fail(kTranscriberTookTooLong);
        case platform::ProcessResult::Status::Cancelled: return fail(kTranscriberStopped);
        case platform::ProcessResult::Status::Exited: break;
    }
    // Output is parsed only after a normal exit with code 0; any other code gives the same
    // sentence as a stop.
    if (pr.exit_code != 0) return fail(kTranscriberStopped);
    return parse_transcriber_output(pr.out);
}

}  // namespace kf::notes
