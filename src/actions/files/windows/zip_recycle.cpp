// Zip and recycle on Windows: PowerShell's Compress-Archive makes the archive and the
// shell's own Recycle Bin takes the items (from where Explorer restores them), both given
// the proved paths through the environment, never through the command line.
#include "actions/files/tasks.h"
#include "actions/runner.h"

namespace kf::actions::files {

namespace {

constexpr int kZipSeconds = 600;
constexpr int kRecycleSeconds = 300;
constexpr std::size_t kErrorTextShown = 200;

// The items' full paths as PowerShell reads them, one a line.
std::string joined_paths(const SharedRoot& shared, const std::vector<Place>& items) {
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty()) joined += "\n";
        joined += display_path(rel_absolute(shared, item.rel), shared.style());
    }
    return joined;
}

// The script's run as the person reads it: the runner's sentence when it could not run,
// `failed` and the end of what it wrote when it failed.
Result<void> script_outcome(const ProgramResult& run, const char* failed) {
    if (!run.ok()) return fail(run.error());
    if (run.value().exit_code != 0) return fail(failed + output_tail(run.value().stderr_text, kErrorTextShown));
    return {};
}

}  // namespace

// Compress-Archive stores every name: none a Windows folder holds can be unfit for an archive.
Result<void> write_zip(const SharedRoot& shared, const FileTaskEnv&, const std::vector<Place>& items, const Place& dest,
                       std::vector<std::string>&) {
    const auto to = display_path(rel_absolute(shared, dest.rel), shared.style());
    return script_outcome(run_powershell(kZipScript, {{"KP_PATHS", joined_paths(shared, items)}, {"KP_DEST", to}},
                                         kZipSeconds),
                          kCouldNotZip);
}

Result<void> send_to_recycle_bin(const SharedRoot& shared, const FileTaskEnv&, const std::vector<Place>& items) {
    return script_outcome(run_powershell(kRecycleScript, {{"KP_PATHS", joined_paths(shared, items)}}, kRecycleSeconds),
                          kCouldNotRecycle);
}

}  // namespace kf::actions::files
