#pragma once
// The one step of a download that differs by system: the new file its bytes land in.
#include <cstddef>
#include <filesystem>
#include <memory>

namespace kf::update {

// A file created new (never over an existing one) that nobody else may open while it is
// written, so what is hashed is what lands.
class NewPackageFile {
public:
    explicit NewPackageFile(const std::filesystem::path& path);
    ~NewPackageFile();
    NewPackageFile(const NewPackageFile&) = delete;
    NewPackageFile& operator=(const NewPackageFile&) = delete;
    bool created() const;
    // Writes all `n` bytes, or answers false.
    bool write(const char* data, std::size_t n);
    // Puts the bytes on the disk and closes the file; false when that failed.
    bool finish();
    // Closes the file and removes it.
    void discard();

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::filesystem::path path_;
};

}  // namespace kf::update
