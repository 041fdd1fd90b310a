#pragma once
// The one way the catalogue runs a program and quotes its output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/sentences.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"

namespace kf::actions {

using platform::EnvPairs;

// A program that ended by itself. Both texts are valid UTF-8 (each invalid sequence became
// U+FFFD). A stream longer than 16 MiB is cut and ends with the note kOutputCutNote.
// (The fields are not named stdout/stderr: those are macros of the C library on Windows.)
struct ProgramOutput {
    std::string stdout_text;
    std::int32_t exit_code = 0;
    std::string stderr_text;
    bool stdout_cut = false;
    bool stderr_cut = false;
};

// Either a ProgramOutput or an error sentence ("Could not start {}: {}", the time-out
// sentence, or the system's text for a failed wait).
using ProgramResult = Result<ProgramOutput>;

// Runs `program` (a Windows program name such as "ping.exe": on Windows resolved to its
// absolute system path, elsewhere looked up in the absolute folders of PATH) with `args`,
// the extra environment pairs and a time limit in whole seconds.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, const EnvPairs& env,
                          int time_limit_s);

// Runs a PowerShell script behind the fixed prelude (UTF-8 output, no progress, every error
// ends the script). One leading U+FEFF is removed from both outputs.
ProgramResult run_powershell(const std::string& script, const EnvPairs& env, int time_limit_s);

// The text with its control characters (all but line feed) removed, trimmed of Unicode white
// space at both ends and cut to its last `n` characters (scalar values).
std::string output_tail(std::string_view text, std::size_t n);

// The text without one leading U+FEFF.
std::string_view strip_bom(std::string_view text);

// What a JSON-printing script gave: its parsed output, or the action's error sentence.
using ScriptJson = Result<json>;

// Reads a script's JSON the way the catalogue's scripts are read: a runner error passes on
// unchanged; a non-zero exit code gives `exit_sentence`, a space and the last 200
// characters of the cleaned standard error; standard output (trimmed) that is not JSON gives
// `lead` alone.
ScriptJson read_script_json(const ProgramResult& result, std::string_view lead, std::string_view exit_sentence);

// The PowerShell prelude placed before every script.
inline constexpr std::string_view kPowerShellPrelude =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8;$ProgressPreference='SilentlyContinue';"
    "$ErrorActionPreference='Stop';";

}  // namespace kf::actions
