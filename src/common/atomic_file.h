#pragma once
// Whole-file replacement that a crash can never tear: the new content goes to a
// temporary file in the same folder, is flushed to disk, then renamed over the old one.
// One process-wide lock orders saves, so two saves never land out of order.
#include <filesystem>
#include <string>
#include <string_view>

namespace kf {

// Mode applies to a newly created file (0600 for everything the program keeps).
bool atomic_write_file(const std::filesystem::path& path, std::string_view content, std::string* error = nullptr,
                       unsigned mode = 0600);

// Appends `line` to the file in one write (O_APPEND), creating it with 0600.
bool append_to_file(const std::filesystem::path& path, std::string_view line, std::string* error = nullptr);

// Reads a whole regular file; nothing when it is missing or unreadable.
bool read_file(const std::filesystem::path& path, std::string& out, std::string* error = nullptr);

}  // namespace kf
