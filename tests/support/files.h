#pragma once
// Reading and writing whole files in tests, always byte for byte (no newline translation
// on Windows), and the recorded outputs kept under tests/fixtures.
#include <filesystem>
#include <string>
#include <string_view>

namespace kf::testing {

// The file's bytes; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& file);
// Writes `bytes` as the whole file, making its folders first.
void write_bytes(const std::filesystem::path& file, std::string_view bytes);
// A recorded fixture by its path below tests/fixtures, e.g. "actions/winget_upgrade_one.txt".
std::string read_fixture(std::string_view relative);

}  // namespace kf::testing
