#include "actions/runner.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/system_programs.h"

namespace kf::actions {

namespace {

std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes one scalar value of valid UTF-8 at `i` (the text is known to be valid).
char32_t next_scalar(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = utf8_sequence_length(c);
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace


namespace {

// The length of the valid UTF-8 that begins `bytes` (with the narrower second-byte ranges
// that rule out overlong forms, surrogates and values past U+10FFFF). Plain ASCII is
// skipped eight bytes at a time.
std::size_t valid_utf8_prefix(std::string_view bytes) {
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (;;) {
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
        if (i >= n) return n;
        auto c = static_cast<unsigned char>(p[i]);
        std::size_t len = utf8_sequence_length(c);
        if (len == 0 || i + len > n) return i;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(p[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            }
            if (b < lo || b > hi) return i;
        }
        i += len;
    }
}

// Appends the bytes as UTF-8 to `out`: valid runs in one piece, each broken sequence as one
// U+FFFD up to the first byte that does not fit (the maximal subpart).
void append_utf8_lossy(std::string& out, std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (!bytes.empty()) {
        std::size_t good = valid_utf8_prefix(bytes);
        out.append(bytes.data(), good);
        bytes.remove_prefix(good);
        if (bytes.empty()) break;
        auto c = static_cast<unsigned char>(bytes[0]);
        std::size_t len = utf8_sequence_length(c);
        std::size_t k = 1;
        for (; len != 0 && k < len && k < bytes.size(); ++k) {
            auto b = static_cast<unsigned char>(bytes[k]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            }
            if (b < lo || b > hi) break;
        }
        out += kReplacement;
        bytes.remove_prefix(k);
    }
}

// A program's output as text with `note` after it. Valid output (the usual case) is taken
// over as it is; the buffer is sized once for the text and the note together.
std::string output_text(std::string&& bytes, std::string_view note) {
    if (valid_utf8_prefix(bytes) == bytes.size()) {
        std::string text = std::move(bytes);
        text.reserve(text.size() + note.size());
        text += note;
        return text;
    }
    std::string text;
    text.reserve(bytes.size() + note.size());
    append_utf8_lossy(text, bytes);
    text += note;
    return text;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

namespace {

ProgramOutput make_output(platform::ProcessResult& r) {
    ProgramOutput out;
    // A cut stream says so where the output is read, not only in a flag.
    out.stdout_text = output_text(std::move(r.out), r.out_cut ? kOutputCutNote : std::string_view());
    out.stderr_text = output_text(std::move(r.err), r.err_cut ? kOutputCutNote : std::string_view());
    out.exit_code = static_cast<std::int32_t>(r.exit_code);
    out.stdout_cut = r.out_cut;
    out.stderr_cut = r.err_cut;
    return out;
}

}  // namespace

std::string_view strip_bom(std::string_view text) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    return text;
}

std::string output_tail(std::string_view raw, std::size_t n) {
    // The input may come from anywhere; make it valid first so characters can be counted.
    std::string text = decode_utf8_lossy(raw);
    std::string cleaned;
    cleaned.reserve(text.size());
    std::vector<std::size_t> starts;  // byte offset of each scalar in `cleaned`
    std::vector<char32_t> scalars;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t cp = next_scalar(text, i);
        if (cp != U'\n' && is_control(cp)) continue;
        starts.push_back(cleaned.size());
        scalars.push_back(cp);
        cleaned.append(text, at, i - at);
    }
    std::size_t first = 0, last = scalars.size();
    while (first < last && is_white_space(scalars[first])) ++first;
    while (last > first && is_white_space(scalars[last - 1])) --last;
    if (last - first > n) first = last - n;
    if (first == last) return {};
    std::size_t from = starts[first];
    std::size_t to = last < starts.size() ? starts[last] : cleaned.size();
    return cleaned.substr(from, to - from);
}

ScriptJson read_script_json(const ProgramResult& result, std::string_view lead, std::string_view exit_sentence) {
    ScriptJson out;
    if (!result.ok()) {
        out.error = result.error();
        return out;
    }
    const ProgramOutput& po = result.value();
    if (po.exit_code != 0) {
        out.error = std::string(exit_sentence) + " " + output_tail(po.stderr_text, 200);
        return out;
    }
    std::string_view text = strip_bom(po.stdout_text);
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    auto parsed = parse_json(text);
    if (!parsed) {
        out.error = std::string(lead);
        return out;
    }
    out.ok = true;
    out.value = std::move(*parsed);
    return out;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, const EnvPairs& env,
                          int time_limit_s) {
    platform::ProcessSpec spec;
    spec.program = platform::system_program_path(program);
    spec.args = args;
    spec.env = env;
    spec.time_limit = std::chrono::seconds(time_limit_s > 0 ? time_limit_s : 0);
    spec.capture_headroom = kOutputCutNote.size();
    auto r = platform::run_process(spec);
    using S = platform::ProcessResult::Status;
    switch (r.status) {
        case S::Exited:
            return ProgramResult(make_output(r));
        case S::TimedOut:
        case S::Cancelled:
            return fail(std::string(kTooLongSentence));
        case S::StartFailed:
            return fail("Could not start " + program + ": " + r.error_text);
        case S::WaitFailed:
            break;
    }
    return fail(r.error_text);
}

ProgramResult run_powershell(const std::string& script, const EnvPairs& env, int time_limit_s) {
    std::string text(kPowerShellPrelude);
    text += script;
    auto result = run_program("powershell.exe",
                              {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", text}, env,
                              time_limit_s);
    if (!result.ok()) return result;
    // With its output encoding set to UTF-8, Windows PowerShell may open redirected output
    // with a byte-order mark, which is not white space and would spoil every JSON parse.
    ProgramOutput out = result.value();
    out.stdout_text = std::string(strip_bom(out.stdout_text));
    out.stderr_text = std::string(strip_bom(out.stderr_text));
    return ProgramResult(std::move(out));
}

}  // namespace kf::actions
