#pragma once
// Where a screen picture is written and read back: a folder only this user can enter, made
// afresh for one picture and removed with it (a predictable name in a shared temporary
// folder could be planted or read by others), and a file read without following links.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kf::actions {

class PrivateFolder {
public:
    PrivateFolder();
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    bool ok() const { return !path_.empty(); }
    // The path (UTF-8) of a file of that name inside the folder; removed with the folder.
    const std::string& file(const std::string& name);

private:
    std::string path_;
    std::string file_;
};

// Writes a file that must not exist yet; the reason when it cannot.
std::optional<std::string> write_new_private_file(const std::string& path, std::string_view bytes);

enum class PictureRead { Ok, Failed, TooLarge };
// Reads a regular file of at most `max_bytes` (measured before reading, so an oversized
// picture is never taken into memory, and again while reading, in case it grows).
PictureRead read_picture_file(const std::string& path, std::uint64_t max_bytes, std::string& bytes);

}  // namespace kf::actions
