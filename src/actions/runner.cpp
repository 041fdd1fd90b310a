#include "actions/runner.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "platform/system_programs.h"

namespace kf::actions {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A program's output as text with `note` after it. Valid output (the usual case) is taken
// over as it is; the buffer is sized once for the text and the note together.
std::string output_text(std::string&& bytes, std::string_view note) {
    if (valid_utf8(bytes)) {
        std::string text = std::move(bytes);
        text.reserve(text.size() + note.size());
        text += note;
        return text;
    }
    std::string text;
    text.reserve(bytes.size() + note.size());
    append_valid_utf8(text, bytes);
    text += note;
    return text;
}

}  // namespace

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
    std::string text = to_valid_utf8(raw);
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
    if (!result.ok()) return result.failure();
    const ProgramOutput& po = result.value();
    if (po.exit_code != 0) return fail(std::string(exit_sentence) + " " + output_tail(po.stderr_text, 200));
    std::string_view text = strip_bom(po.stdout_text);
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    auto parsed = parse_json(text);
    if (!parsed) return fail(std::string(lead));
    return std::move(*parsed);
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
        case S::Exited: return ProgramResult(make_output(r));
        case S::TimedOut:
        case S::Cancelled: return fail(FailKind::TookTooLong, std::string(kTooLongSentence));
        case S::StartFailed: return fail(FailKind::CouldNotStart, could_not_start(program, r.error_text));
        case S::WaitFailed: break;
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
