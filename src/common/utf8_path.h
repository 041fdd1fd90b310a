#pragma once
// The one way text becomes a file-system path and back. Paths travel through the program
// (service replies, settings, job arguments) as UTF-8; `std::filesystem::path(std::string)`
// would read the bytes in the system's ANSI code page on Windows ("Zoë.txt" would become
// "ZoÃ«.txt"). Going through char8_t makes the encoding explicit on every platform; on Linux
// the bytes pass unchanged, whatever they are.
#include <filesystem>
#include <string>
#include <string_view>

namespace kf {

inline std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace kf
