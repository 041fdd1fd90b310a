#pragma once
// The transcriber install: on request, download the transcriber package and its model once,
// check both against their compiled-in sizes and SHA-256 digests, unpack the allow-listed
// files from the package into the transcriber folder and write the ready marker last.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/result.h"
#include "notes/notes_state.h"
#include "notes/sentences.h"
#include "notes/transcriber_files.h"
#include "platform/services.h"

namespace kf::notes {

inline constexpr std::chrono::milliseconds kDownloadTimeout{900'000};
inline constexpr std::uint64_t kDownloadSlack = 1'000'000;  // bytes beyond `size` before giving up
inline constexpr std::size_t kMinUnpackedFiles = 4;

// "The download answered {}." with the status.
std::string download_answered(long status);

struct InstallSettings {
    TranscriberDownloads downloads = transcriber_downloads();
    std::chrono::milliseconds request_timeout = kDownloadTimeout;
};

// SHA-256 of a file as 64 lower-case hex digits, or the file system's reason it cannot be read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The destination with its last extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& dest);

// Downloads one file to `dest` unless it is already there with the right digest. Progress
// (0..95 %) counts `before` bytes already done out of `total`.
// Failures are one sentence for the person.
Result<void> download_verified(Notes& notes, const std::filesystem::path& dest, std::uint64_t before,
                               std::uint64_t total, const DownloadSpec& spec,
                               std::chrono::milliseconds timeout = kDownloadTimeout);

// Unpacks the allow-listed files of the package at `package` into `dir`; answers how many
// were written.
Result<std::size_t> unpack_transcriber_package(const std::filesystem::path& package, const std::filesystem::path& dir);

// The whole install, run on a background task.
Result<void> install_transcriber(Notes& notes, const InstallSettings& settings = {});

// Runs the install and records its end in `notes` (progress 100, or the failure sentence).
void notes_setup_task(Notes& notes, const InstallSettings& settings = {});

// Starts the install on the app's task pool unless one runs or the transcriber is ready,
// then answers the notes status. Never fails.
Result<json> notes_setup(Notes& notes, const platform::Services& app);
Result<json> notes_setup(Notes& notes, const platform::Services& app, const InstallSettings& settings);

}  // namespace kf::notes
