// Whole-file replacement on Windows. `rename` there refuses to replace an existing file, so
// the new content goes to a temporary file in the same folder, is flushed, and is moved over
// the old one with MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH). All file I/O is binary:
// bytes are written and read as they are (no line-end translation, no stop at 0x1A).
#include <windows.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <random>

#include "common/atomic_file.h"
#include "common/sentences.h"
#include "common/utf8_path.h"
#include "common/windows/win32.h"

namespace kf {

namespace {
std::mutex& save_lock() {
    static std::mutex m;
    return m;
}

bool write_all(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD n = 0;
        if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return false;
        data.remove_prefix(n);
    }
    return true;
}

// A file that another program holds open (a virus scanner or the search indexer looking at
// the new file, a reader of the old one) cannot be replaced for that moment: try again for
// up to a second before giving up.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD code = ::GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt >= 20) {
            ::SetLastError(code);
            return false;
        }
        ::Sleep(50);
    }
}

Failure failed(std::string_view what, const std::string& path, DWORD code = ::GetLastError()) {
    return fail(file_failure(what, path, win::error_text(code)));
}
}  // namespace

// `mode` has no meaning here: files in the profile's folders inherit its owner-only access.
Result<void> atomic_write_file(const std::filesystem::path& path, std::string_view content, unsigned /*mode*/) {
    std::lock_guard lk(save_lock());
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::random_device rd;
    const auto tmp = dir / (L"." + path.filename().wstring() + L".tmp-" + std::to_wstring(rd()) +
                            std::to_wstring(::GetCurrentProcessId()));
    win::Handle f(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return failed(kCannotCreate, path_to_utf8(tmp));
    Result<void> done;
    if (!write_all(f.get(), content) || !::FlushFileBuffers(f.get())) done = failed(kCannotWrite, path_to_utf8(tmp));
    f.reset();
    if (done.ok() && !replace_file(tmp, path)) done = failed(kCannotReplace, path_to_utf8(path));
    if (!done.ok()) ::DeleteFileW(tmp.c_str());
    return done;
}

// One write at the end of the file. Appending handles put each write at the end, and the
// byte-range lock keeps another process's line from landing inside this one.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view line) {
    win::Handle f(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return failed(kCannotOpen, path_to_utf8(path));
    OVERLAPPED whole{};
    const bool locked = ::LockFileEx(f.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    Result<void> done;
    if (!write_all(f.get(), line)) done = failed(kCannotWrite, path_to_utf8(path));
    if (locked) {
        OVERLAPPED again{};
        ::UnlockFileEx(f.get(), 0, MAXDWORD, MAXDWORD, &again);
    }
    return done;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    win::Handle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!f.valid()) return failed(kCannotOpen, path_to_utf8(path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(file_failure(kNotAFile, path_to_utf8(path), std::generic_category().message(EISDIR)));
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return failed(kCannotRead, path_to_utf8(path));
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

}  // namespace kf
