// The Windows side of the feed: this computer's package key and the new file a download lands in.
#include <windows.h>

#include "common/windows/win32.h"
#include "update/package_writer.h"
#include "update/release.h"

namespace kf::update {

namespace fs = std::filesystem;

// GetNativeSystemInfo reports the machine's own processor even when this process runs under
// emulation; every architecture other than ARM64 is given the x86_64 key.
std::string platform_key() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "windows-aarch64" : "windows-x86_64";
}

struct NewPackageFile::Handle {
    win::Handle file;
};

// CREATE_NEW makes the open fail if the file already exists, and share mode 0 keeps every other
// open out while this handle is held.
NewPackageFile::NewPackageFile(const fs::path& path) : handle_(std::make_unique<Handle>()), path_(path) {
    handle_->file.reset(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

NewPackageFile::~NewPackageFile() = default;

bool NewPackageFile::created() const { return handle_->file.valid(); }

bool NewPackageFile::write(const char* data, std::size_t n) {
    while (n > 0) {
        DWORD written = 0;
        // WriteFile takes a DWORD count, so large buffers go in pieces of at most 1 GiB; a
        // zero-byte write ends the loop with false instead of spinning.
        const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        if (!::WriteFile(handle_->file.get(), data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        n -= written;
    }
    return true;
}

bool NewPackageFile::finish() {
    const bool flushed = ::FlushFileBuffers(handle_->file.get()) != 0;
    // The result reports only the flush; the handle is closed either way.
    handle_->file.reset();
    return flushed;
}

void NewPackageFile::discard() {
    // The handle is closed before deleting because it was opened without sharing.
    handle_->file.reset();
    ::DeleteFileW(path_.c_str());
}

}  // namespace kf::update
