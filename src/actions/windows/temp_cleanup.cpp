// The temporary folder's clean-up on Windows. Every folder of the walk is held open without
// delete sharing from the moment it is entered until the walk leaves it, so no folder on the
// way can be renamed or swapped for a junction while names inside it are used; links and
// junctions (reparse points) are never entered or removed. A file is opened for deletion
// with no sharing at all: the open fails while any program has the file open (that is "in
// use"), and once it succeeds nobody else can open the file before it is gone.
#include "actions/temp_cleanup.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kf::actions {

namespace {

constexpr int kMaxLevel = 8;

// A Windows file time (100 ns steps since 1601) as seconds and nanoseconds since 1970.
struct timespec to_timespec(const FILETIME& ft) {
    const std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr std::uint64_t kEpochDiff = 116444736000000000ULL;
    struct timespec ts {};
    if (t < kEpochDiff) return ts;
    ts.tv_sec = static_cast<time_t>((t - kEpochDiff) / 10000000ULL);
    ts.tv_nsec = static_cast<long>(((t - kEpochDiff) % 10000000ULL) * 100);
    return ts;
}

FILETIME as_file_time(const LARGE_INTEGER& t) {
    return FILETIME{static_cast<DWORD>(t.QuadPart & 0xFFFFFFFF),
                    static_cast<DWORD>(static_cast<std::uint64_t>(t.QuadPart) >> 32)};
}

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Unpacked and copied files keep the modification time of their source, so the creation
// time here (when the file arrived) counts too.
struct timespec age_of(const BY_HANDLE_FILE_INFORMATION& info) {
    auto written = to_timespec(info.ftLastWriteTime), created = to_timespec(info.ftCreationTime);
    return before(written, created) ? created : written;
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() {
        if (ok()) ::CloseHandle(h_);
    }
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// Opens a name without following it when it is a link or junction.
Handle open_entry(const std::wstring& path, DWORD access, DWORD share, bool folder) {
    DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0);
    return Handle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
}

bool mark_for_deletion(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

class Walk {
public:
    explicit Walk(const TempCleanupOptions& o) : opt_(o) {}

    TempCleanupCounts run() {
        const std::wstring root = opt_.root.wstring();
        Handle held = open_entry(root, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 true);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!held.ok() || !::GetFileInformationByHandle(held.get(), &info) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return counts_;
        volume_ = info.dwVolumeSerialNumber;
        walk(held.get(), root, 0);
        return counts_;
    }

private:
    // Lists the folder through the handle the caller holds, so the names are the held
    // folder's, whatever happens to its path meanwhile. Returns whether it is empty afterwards.
    bool walk(HANDLE held, const std::wstring& dir, int level) {
        alignas(8) char buf[64 * 1024];
        bool empty = true;
        FILE_INFO_BY_HANDLE_CLASS info_class = FileFullDirectoryRestartInfo;
        while (::GetFileInformationByHandleEx(held, info_class, buf, sizeof buf)) {
            info_class = FileFullDirectoryInfo;
            for (auto* e = reinterpret_cast<FILE_FULL_DIR_INFO*>(buf);;
                 e = reinterpret_cast<FILE_FULL_DIR_INFO*>(reinterpret_cast<char*>(e) + e->NextEntryOffset)) {
                const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
                if (name != L"." && name != L"..") {
                    std::wstring path = dir;
                    path += L'\\';
                    path += name;
                    if (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) empty = false;
                    else if (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) empty = folder(path, level + 1) && empty;
                    else empty = file(path, *e) && empty;
                }
                if (e->NextEntryOffset == 0) break;
            }
        }
        return empty;
    }

    // Walks a folder below the temporary folder; removes it when it ends up empty and was
    // already old before this clean-up began (a program may have just made a working folder
    // it has not filled yet). Returns whether it is gone.
    bool folder(const std::wstring& path, int level) {
        if (level > kMaxLevel) return false;
        Handle held = open_entry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, true);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!held.ok() || !::GetFileInformationByHandle(held.get(), &info)) return false;
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.dwVolumeSerialNumber != volume_)
            return false;
        const bool old = before(age_of(info), opt_.cutoff);
        const bool empty = walk(held.get(), path, level);
        // The system refuses to delete a folder that is not empty, whatever arrived meanwhile.
        return old && empty && mark_for_deletion(held.get());
    }

    // Returns whether the file is gone. A file that looks new in the listing is not opened,
    // so a program's fresh file is never counted as in use; the age is judged again on the
    // open file.
    bool file(const std::wstring& path, const FILE_FULL_DIR_INFO& listed) {
        BY_HANDLE_FILE_INFORMATION seen{};
        seen.ftLastWriteTime = as_file_time(listed.LastWriteTime);
        seen.ftCreationTime = as_file_time(listed.CreationTime);
        if (!before(age_of(seen), opt_.cutoff)) return false;
        Handle h = open_entry(path, DELETE | FILE_READ_ATTRIBUTES, 0, false);
        if (!h.ok()) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) counts_.in_use += 1;
            return err == ERROR_FILE_NOT_FOUND;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(h.get(), &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            return false;
        if (!before(age_of(info), opt_.cutoff)) return false;
        if (!mark_for_deletion(h.get())) {
            if (::GetLastError() != ERROR_ACCESS_DENIED) counts_.in_use += 1;  // read-only files are left alone
            return false;
        }
        counts_.files_removed += 1;
        counts_.bytes_freed += (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        return true;
    }

    const TempCleanupOptions& opt_;
    DWORD volume_ = 0;
    TempCleanupCounts counts_;
};

}  // namespace

TempCleanupCounts clean_temp_folder(const TempCleanupOptions& options) { return Walk(options).run(); }

}  // namespace kf::actions
