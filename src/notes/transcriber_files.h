#pragma once
// Where the local speech-to-text program (whisper.cpp's command-line tool) and its English
// model live, the two compiled-in downloads that pin them, and the readiness test.
//
// The folder is `whisper` inside the application's local data folder. On Linux the program
// is `whisper-cli` with its shared libraries beside it; run it with LD_LIBRARY_PATH set to
// the folder (`transcriber_library_path`) so it finds them there and nowhere else.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kf::notes {

class Notes;

// One compiled-in download.
struct DownloadSpec {
    std::string url;         // public address of the file
    std::string sha256;      // expected digest of the whole file, 64 lower-case hex digits
    std::string name;        // file name in the transcriber folder
    std::uint64_t size = 0;  // expected size in bytes
};

// The two downloads, in install order. Build settings (see src/notes/CMakeLists.txt).
struct TranscriberDownloads {
    DownloadSpec package;
    DownloadSpec model;
    std::uint64_t total() const { return package.size + model.size; }
};
const TranscriberDownloads& transcriber_downloads();

// File names in the transcriber folder. The program's name is each platform's own (linux/,
// windows/): "whisper-cli.exe" on Windows, "whisper-cli" elsewhere.
extern const char* const kTranscriberProgram;
inline constexpr const char* kTranscriberModel = "ggml-base.en-q5_1.bin";

// `data_dir`/whisper, or nothing when the local data folder is unknown.
std::optional<std::filesystem::path> whisper_dir(const std::optional<std::filesystem::path>& data_dir);
std::optional<std::filesystem::path> whisper_dir(const Notes& notes);

// "ready-<first 12 hex digits of the model digest>.txt" in `dir`.
std::filesystem::path transcriber_ready_marker_path(const std::filesystem::path& dir,
                                                    const TranscriberDownloads& downloads = transcriber_downloads());
// The marker's content: the package digest and the model digest, each on its own line.
std::string transcriber_ready_marker_content(const TranscriberDownloads& downloads = transcriber_downloads());

// True when the folder is known and the marker, the program and the model all exist in it.
// Only metadata is read, so it may be called with the Notes lock held.
bool transcriber_ready(const std::optional<std::filesystem::path>& whisper_folder,
                       const TranscriberDownloads& downloads = transcriber_downloads());
bool transcriber_ready(const Notes& notes);

// Value for the program's LD_LIBRARY_PATH: the transcriber folder itself.
std::string transcriber_library_path(const std::filesystem::path& whisper_folder);

// What the program's environment gets so it loads its libraries from its own folder: on Linux
// LD_LIBRARY_PATH; nothing on Windows, whose loader looks beside the program first.
std::vector<std::pair<std::string, std::string>> transcriber_environment(const std::filesystem::path& whisper_folder);

// Whether a package entry's bare name is one of the files this platform's transcriber needs.
bool transcriber_file_allowed(const std::string& bare_name);

}  // namespace kf::notes
