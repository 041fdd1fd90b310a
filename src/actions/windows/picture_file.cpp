// The screen picture's private folder and file on Windows. The folder is made inside the
// user's own temporary folder (which only that user and the system can enter) under a random
// name that must not exist yet; the file is opened without following links or junctions.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "actions/picture_file.h"
#include "common/known_folders.h"
#include "common/utf8_path.h"
#include "common/windows/win32.h"

namespace kf::actions {

// Tries at most 16 random names. The suffix is 16 hex digits from two random draws.
// CreateDirectoryW fails on an existing name, so a folder that is already there is never adopted.
// The loop stops at the first folder created, or at the first error other than "already exists".
// In either failure case path_ stays empty.
PrivateFolder::PrivateFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
        const auto dir = temp_dir() / ("kelpford-shot-" + std::string(suffix));
        if (::CreateDirectoryW(dir.c_str(), nullptr)) path_ = path_to_utf8(dir);
        else if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
}

// Only the name last passed to file() is deleted. The folder is then removed, which the system
// refuses while it still holds anything.
PrivateFolder::~PrivateFolder() {
    if (path_.empty()) return;
    if (!file_.empty()) ::DeleteFileW(win::widen(file_).c_str());
    ::RemoveDirectoryW(win::widen(path_).c_str());
}

// The full path is remembered in file_ so that the destructor can delete that file.
const std::string& PrivateFolder::file(const std::string& name) { return file_ = path_ + "\\" + name; }

std::optional<std::string> write_new_private_file(const std::string& path, std::string_view bytes) {
    // CREATE_NEW fails when the name already exists, and share mode 0 keeps other opens out while
    // writing. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target.
    HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::error_text(::GetLastError());
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // Writes at most 1 MiB (1 << 20) per call, so each count fits a DWORD; 3 MiB takes three
        // writes. A write that reports 0 bytes counts as a failure, so the loop cannot spin
        // forever.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1 << 20)), written = 0;
        if (!::WriteFile(h, p, chunk, &written, nullptr) || written == 0) {
            std::string why = win::error_text(::GetLastError());
            ::CloseHandle(h);
            return why;
        }
        p += written;
        left -= written;
    }
    ::CloseHandle(h);
    return std::nullopt;
}

PictureRead read_picture_file(const std::string& path, std::uint64_t max_bytes, std::string& bytes) {
    HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return PictureRead::Failed;
    BY_HANDLE_FILE_INFORMATION info{};
    // Links, junctions and folders are refused, even though the open above succeeded on them.
    if (!::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(h);
        return PictureRead::Failed;
    }
    // The size is joined from two 32-bit halves: high 1 and low 0 make 4 GiB.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) {
        ::CloseHandle(h);
        return PictureRead::TooLarge;
    }
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            ::CloseHandle(h);
            return PictureRead::Failed;
        }
        if (n == 0) break;
        bytes.append(buf, n);
        // `bytes` is appended to, not cleared, so anything already in it counts toward the limit.
        // It can hold at most one 64 KiB chunk beyond max_bytes before TooLarge is returned.
        if (bytes.size() > max_bytes) {
            ::CloseHandle(h);
            return PictureRead::TooLarge;
        }
    }
    ::CloseHandle(h);
    return PictureRead::Ok;
}

}  // namespace kf::actions
