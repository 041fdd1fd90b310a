/*
 * Finds the transcriber's folder under the local data folder, keeps the two compiled-in downloads
 * built once from build settings, and decides readiness from metadata alone: the marker, the
 * program and the model must all be readable in that folder. The marker's name carries part of the
 * model's digest, so a build pinning another model looks for another marker and reports not ready
 * until that install writes it. Nothing here throws on file errors, which lets status code call it
 * under the Notes lock.
 */
#include "notes/transcriber_files.h"

#include <system_error>

#include "common/utf8_path.h"
#include "notes/notes_state.h"
#include "transcriber_downloads.h"

namespace kf::notes {

const TranscriberDownloads& transcriber_downloads() {
    // Built on the first call; C++ makes this static's initialisation happen once even with
    // concurrent callers.
    static const TranscriberDownloads d{
        DownloadSpec{KF_WHISPER_PACKAGE_URL, KF_WHISPER_PACKAGE_SHA256, KF_WHISPER_PACKAGE_NAME,
                     KF_WHISPER_PACKAGE_SIZE},
        DownloadSpec{KF_WHISPER_MODEL_URL, KF_WHISPER_MODEL_SHA256, kTranscriberModel, KF_WHISPER_MODEL_SIZE},
    };
    return d;
}

std::optional<std::filesystem::path> whisper_dir(const std::optional<std::filesystem::path>& data_dir) {
    // An empty path is treated like an unknown one.
    if (!data_dir || data_dir->empty()) return std::nullopt;
    return *data_dir / "whisper";
}

std::optional<std::filesystem::path> whisper_dir(const Notes& notes) { return whisper_dir(notes.data_dir()); }

std::filesystem::path transcriber_ready_marker_path(const std::filesystem::path& dir,
                                                    const TranscriberDownloads& downloads) {
    // Only the first 12 characters of the model digest name the marker.
    return dir / ("ready-" + downloads.model.sha256.substr(0, 12) + ".txt");
}

std::string transcriber_ready_marker_content(const TranscriberDownloads& downloads) {
    return downloads.package.sha256 + "\n" + downloads.model.sha256 + "\n";
}

namespace {
// Exists when its metadata can be read (a dangling link does not count).
bool path_exists(const std::filesystem::path& p) {
    // The error_code form never throws; not-found, permission errors and a dangling link all count
    // as absent.
    std::error_code ec;
    (void)std::filesystem::status(p, ec);
    return !ec;
}
}  // namespace

bool transcriber_ready(const std::optional<std::filesystem::path>& whisper_folder,
                       const TranscriberDownloads& downloads) {
    if (!whisper_folder) return false;
    // Never the throwing std::filesystem::exists: this runs under the Notes lock, and a path
    // whose metadata cannot be read simply does not count.
    return path_exists(transcriber_ready_marker_path(*whisper_folder, downloads)) &&
           path_exists(*whisper_folder / kTranscriberProgram) && path_exists(*whisper_folder / kTranscriberModel);
}

bool transcriber_ready(const Notes& notes) { return transcriber_ready(whisper_dir(notes)); }

// The folder itself as UTF-8, so its libraries are found beside the program.
std::string transcriber_library_path(const std::filesystem::path& whisper_folder) {
    return path_to_utf8(whisper_folder);
}

}  // namespace kf::notes
