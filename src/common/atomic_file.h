#pragma once
// Whole-file replacement that a crash can never tear: the new content goes to a
// temporary file in the same folder, is flushed to disk, then renamed over the old one.
// One process-wide lock orders saves, so two saves never land out of order.
// Failures say what could not be done to which file, and the system's reason.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kf {

// Mode applies to a newly created file (0600 for everything the program keeps).
Result<void> atomic_write_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

// Appends `line` to the file in one write (O_APPEND), creating it with 0600.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view line);

// Reads a whole regular file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace kf
