// The real file system on Windows, reached through handles. The shared folder is opened
// once; every entry below it is opened with NtCreateFile relative to the handle of the
// folder that holds it (OBJECT_ATTRIBUTES.RootDirectory), one plain name at a time, with
// FILE_OPEN_REPARSE_POINT so a junction, symbolic link or other reparse point is opened as
// itself and then refused, never followed. Creating calls use FILE_CREATE (never replace),
// renames name the target folder by its handle with ReplaceIfExists off, and removals act
// on a handle whose identity was checked first.
#include <windows.h>
#include <winternl.h>

#include <filesystem>
#include <cstring>
#include <vector>

#include "actions/files/fs.h"
#include "common/utf8_path.h"
#include "common/windows/win32.h"

namespace kf::actions::files {

namespace {

using kf::win::Handle;

#ifndef FILE_OPEN
// These guards supply the NT create options only when the Windows headers in use do not already
// define them.
#define FILE_OPEN 0x00000001
#endif
#ifndef FILE_NON_DIRECTORY_FILE
#define FILE_NON_DIRECTORY_FILE 0x00000040
#endif
#ifndef FILE_SYNCHRONOUS_IO_NONALERT
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#endif
#ifndef FILE_OPEN_FOR_BACKUP_INTENT
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#endif

// NTSTATUS is mapped to its Win32 error code first, so both kinds of failure read the same way.
std::string status_text(NTSTATUS status) { return kf::win::error_text(::RtlNtStatusToDosError(status)); }
std::string last_error() { return kf::win::error_text(::GetLastError()); }

// One plain entry name: nothing that could climb, descend, name the folder itself or an
// alternate data stream.
bool plain_name(const std::string& name) {
    // Rejecting slash, backslash and colon keeps each name one step inside its folder and off
    // alternate data streams; an embedded NUL is refused as well.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Opens `name` relative to the folder handle `dir` (or `dir` itself for the empty name).
NTSTATUS open_relative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                       Handle& out) {
    UNICODE_STRING us;
    // UNICODE_STRING needs no terminator and measures in bytes, so the length is characters times
    // sizeof(wchar_t).
    us.Buffer = const_cast<wchar_t*>(name.c_str());
    us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    // With dir as RootDirectory, the name is resolved relative to that handle and not to any path;
    // names match regardless of case.
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    // SYNCHRONIZE with FILE_SYNCHRONOUS_IO_NONALERT makes reads and writes on the handle block
    // until done. FILE_OPEN_REPARSE_POINT is always added, so a link is opened as itself for the
    // caller to inspect.
    const NTSTATUS st = ::NtCreateFile(
        &h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
        options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
    // out is replaced only on success; on failure it keeps whatever it held, and the caller goes
    // by the returned status.
    if (NT_SUCCESS(st)) out.reset(h);
    return st;
}

// What one handle reports: the basic file information and, for a reparse point, its tag (0
// otherwise).
struct Info {
    BY_HANDLE_FILE_INFORMATION basic{};
    DWORD reparse_tag = 0;
};

bool query(HANDLE h, Info& info) {
    if (!::GetFileInformationByHandle(h, &info.basic)) return false;
    // The tag is asked for only when the reparse attribute is set; if that query fails, the tag
    // stays 0 and the call still succeeds.
    if (info.basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
            info.reparse_tag = tag.ReparseTag;
    }
    return true;
}

std::int64_t unix_seconds(const FILETIME& ft) {
    const std::int64_t secs = filetime_to_unix(ft.dwHighDateTime, ft.dwLowDateTime);
    // Times before the Unix epoch become 0.
    return secs > 0 ? secs : 0;
}

EntryAttrs attrs_from(DWORD attributes, DWORD reparse_tag, std::uint64_t size, const FILETIME& written,
                      std::uint64_t volume, std::uint64_t file_id) {
    EntryAttrs a;
    a.directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    a.reparse = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    a.name_surrogate = a.reparse && IsReparseTagNameSurrogate(reparse_tag);
    a.special = attributes & FILE_ATTRIBUTE_DEVICE;
    a.size = a.directory ? 0 : size;
    a.modified = unix_seconds(written);
    a.device = volume;
    a.file_id = file_id;
    return a;
}

EntryAttrs attrs_of(const Info& i) {
    // Windows splits the size and the file index into high and low 32-bit halves; each is rebuilt
    // as one 64-bit value.
    return attrs_from(i.basic.dwFileAttributes, i.reparse_tag,
                      (std::uint64_t(i.basic.nFileSizeHigh) << 32) | i.basic.nFileSizeLow, i.basic.ftLastWriteTime,
                      i.basic.dwVolumeSerialNumber,
                      (std::uint64_t(i.basic.nFileIndexHigh) << 32) | i.basic.nFileIndexLow);
}

EntryId id_of_info(const Info& i) { return id_of(attrs_of(i)); }

std::optional<std::string> final_path(HANDLE h) {
    // Starts with 1024 wide characters. When that is too small, the call returns the size needed
    // including the terminator, and the buffer is grown once. For example, a 1500-character path
    // first returns 1501, the buffer becomes 1502, and the second call returns 1500.
    std::wstring buf(1024, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < buf.size()) return kf::win::narrow(std::wstring_view(buf.data(), n));
        buf.assign(n + 1, L'\0');
    }
    return std::nullopt;
}

// Owns the folder's handle for its lifetime; the identity is fixed when the folder is opened,
// while where() asks the system afresh on each call.
class WinDir final : public DirHandle {
public:
    WinDir(Handle h, EntryId id) : h_(std::move(h)), id_(id) {}
    EntryId id() const override { return id_; }
    std::optional<std::string> where() const override { return final_path(h_.get()); }
    HANDLE get() const { return h_.get(); }

private:
    Handle h_;
    EntryId id_;
};

// Every DirHandle passed to this file system must be a WinDir it made itself; the cast does not
// check.
HANDLE handle_of(const DirHandle& d) { return static_cast<const WinDir&>(d).get(); }

class WinRead final : public ReadHandle {
public:
    WinRead(Handle h, EntryId id) : h_(std::move(h)), id_(id) {}
    long long read(char* buf, std::size_t len) override {
        DWORD n = 0;
        // One call reads at most 1 GiB, because ReadFile takes a DWORD length; the caller gets a
        // short read and calls again.
        const DWORD want = len > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len);
        // ERROR_HANDLE_EOF is reported as 0, the end of the file; any other failure is reported as
        // -1.
        if (!::ReadFile(h_.get(), buf, want, &n, nullptr)) return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
        return n;
    }
    EntryId id() const override { return id_; }

private:
    Handle h_;
    EntryId id_;
};

class WinWrite final : public WriteHandle {
public:
    WinWrite(Handle h, EntryId id) : h_(std::move(h)), id_(id) {}
    Result<void> write(const char* data, std::size_t len) override {
        while (len > 0) {
            DWORD n = 0;
            // A single WriteFile is capped at 1 GiB, and the loop continues until every byte is
            // written.
            const DWORD want = len > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len);
            if (!::WriteFile(h_.get(), data, want, &n, nullptr)) return fail(last_error());
            data += n;
            len -= n;
        }
        return {};
    }
    Result<void> finish() override {
        const bool ok = ::FlushFileBuffers(h_.get());
        const std::string err = ok ? std::string() : last_error();
        // The handle is closed whether or not the flush worked; the saved error text is then
        // returned.
        h_.reset();
        if (!ok) return fail(err);
        return {};
    }
    EntryId id() const override { return id_; }

private:
    Handle h_;
    EntryId id_;
};

// Marks the file or folder behind an open handle for deletion (it goes when the handle closes).
Result<void> delete_by_handle(HANDLE h) {
    // Setting DeleteFile to TRUE marks the entry for deletion; it goes once every handle to it is
    // closed. The handle must have been opened with DELETE access.
    FILE_DISPOSITION_INFO d{TRUE};
    if (!::SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) return fail(last_error());
    return {};
}

// Enough to list, pass through and read attributes; it has no DELETE access, so the folder cannot
// be renamed or removed through it.
constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

class WinFileSystem final : public FileSystem {
public:
    PathStyle style() const override { return PathStyle::Windows; }

    // Without FILE_FLAG_OPEN_REPARSE_POINT, links are followed to their target;
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
    Result<std::string> canonical(const std::string& path) override {
        // Links followed here: only the text of the answer is used.
        Handle h(::CreateFileW(path_from_utf8(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return fail(last_error());
        auto p = final_path(h.get());
        if (!p) return fail(last_error());
        return *p;
    }

    // Opens the root as itself, refuses a link or a non-folder, then requires its final path to
    // equal canonical_root exactly. Any difference, such as a folder swapped in at that path,
    // gives kRootMoved.
    Result<DirRef> open_root(const std::string& canonical_root) override {
        Handle h(::CreateFileW(path_from_utf8(canonical_root).c_str(), kDirAccess,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid()) return fail(last_error());
        Info info;
        if (!query(h.get(), info)) return fail(last_error());
        if (info.basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(kLinkNotFollowed);
        if (!(info.basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return fail(kf::win::error_text(ERROR_DIRECTORY));
        auto at = final_path(h.get());
        if (!at || *at != canonical_root) return fail(kRootMoved);
        return DirRef(std::make_shared<WinDir>(std::move(h), id_of_info(info)));
    }

    // Missing folders on the way are created first, and that step's error is ignored, since a
    // failure shows up at the open. Links are followed here, and the result only has to be a
    // folder.
    Result<DirRef> open_own_folder(const std::string& path) override {
        const auto p = path_from_utf8(path);
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        Handle h(::CreateFileW(p.c_str(), kDirAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return fail(last_error());
        Info info;
        if (!query(h.get(), info)) return fail(last_error());
        if (!(info.basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return fail(kf::win::error_text(ERROR_DIRECTORY));
        return DirRef(std::make_shared<WinDir>(std::move(h), id_of_info(info)));
    }

    // Opens one name at a time, each relative to the handle of the level before, and refuses a
    // reparse point at every level. Only the handle of the last level is kept; the identity comes
    // from the last query.
    Result<DirRef> open_dir(const DirHandle& base, const std::vector<std::string>& below) override {
        Handle cur;
        HANDLE at = handle_of(base);
        Info info;
        if (below.empty()) {
            // With no names, the base folder is opened again, giving a separate handle to the same
            // folder.
            NTSTATUS st = open_relative(at, L"", kDirAccess, FILE_OPEN, FILE_DIRECTORY_FILE, cur);
            if (!NT_SUCCESS(st)) return fail(status_text(st));
            if (!query(cur.get(), info)) return fail(last_error());
            return DirRef(std::make_shared<WinDir>(std::move(cur), id_of_info(info)));
        }
        for (const auto& name : below) {
            if (!plain_name(name)) return fail(kBadEntryName);
            Handle next;
            const NTSTATUS st = open_relative(at, kf::win::widen(name), kDirAccess, FILE_OPEN, FILE_DIRECTORY_FILE,
                                              next);
            if (!NT_SUCCESS(st)) return fail(status_text(st));
            if (!query(next.get(), info)) return fail(last_error());
            if (info.basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(kLinkNotFollowed);
            cur = std::move(next);
            at = cur.get();
        }
        return DirRef(std::make_shared<WinDir>(std::move(cur), id_of_info(info)));
    }

    Result<EntryAttrs> stat_at(const DirHandle& dir, const std::string& name) override {
        if (!name.empty() && !plain_name(name)) return fail(kBadEntryName);
        Handle h;
        // An empty name is allowed here and stats the folder itself; FILE_OPEN_REPARSE_POINT means
        // a link is described as itself, not as its target.
        const NTSTATUS st = open_relative(handle_of(dir), kf::win::widen(name), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h);
        if (!NT_SUCCESS(st)) return fail(status_text(st));
        Info info;
        if (!query(h.get(), info)) return fail(last_error());
        return attrs_of(info);
    }

    Result<Listing> list(const DirHandle& dir, std::size_t max_delivered) override {
        // A handle of its own, so the listing's position never mixes with another call's.
        Handle h;
        const NTSTATUS st = open_relative(handle_of(dir), L"", FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                          FILE_DIRECTORY_FILE, h);
        if (!NT_SUCCESS(st)) return fail(status_text(st));
        Info self;
        if (!query(h.get(), self)) return fail(last_error());
        Listing out;
        // Each call fills the 64 KiB buffer with as many variable-length records as fit.
        std::vector<unsigned char> buf(64 * 1024);
        bool first = true;
        while (out.entries.size() < max_delivered) {
            // The first call uses the restart class, so the enumeration starts at the beginning on
            // this fresh handle.
            if (!::GetFileInformationByHandleEx(h.get(),
                                                first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                                buf.data(), static_cast<DWORD>(buf.size()))) {
                if (::GetLastError() == ERROR_NO_MORE_FILES) break;
                // A failure on the first call fails the whole listing. A later failure appends one
                // empty entry as a marker, which callers such as build_sort_plan skip.
                if (first) return fail(last_error());
                out.entries.emplace_back(std::nullopt);  // the rest could not be delivered
                break;
            }
            first = false;
            for (std::size_t off = 0;;) {
                const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
                // FileNameLength is in bytes and the name is not NUL-terminated.
                const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
                // Records past max_delivered in the same buffer are dropped, and the outer loop
                // then stops.
                if (name != L"." && name != L".." && out.entries.size() < max_delivered) {
                    FILETIME written{static_cast<DWORD>(e->LastWriteTime.LowPart),
                                     static_cast<DWORD>(e->LastWriteTime.HighPart)};
                    DirEntry d;
                    d.name = kf::win::narrow(name);
                    // For a reparse point the listing carries its tag where the EA size would be.
                    d.attrs = attrs_from(e->FileAttributes, e->EaSize,
                                         static_cast<std::uint64_t>(e->EndOfFile.QuadPart), written,
                                         self.basic.dwVolumeSerialNumber,
                                         static_cast<std::uint64_t>(e->FileId.QuadPart));
                    out.entries.emplace_back(std::move(d));
                }
                // A NextEntryOffset of 0 marks the last record in this buffer.
                if (e->NextEntryOffset == 0) break;
                off += e->NextEntryOffset;
            }
        }
        return out;
    }

    Result<EntryId> make_folder_at(const DirHandle& dir, const std::string& name) override {
        if (!plain_name(name)) return fail(kBadEntryName);
        Handle h;
        // FILE_CREATE fails when anything already has that name, so nothing existing is ever taken
        // over. The returned identity is what a later checked removal compares against.
        const NTSTATUS st = open_relative(handle_of(dir), kf::win::widen(name), FILE_READ_ATTRIBUTES, FILE_CREATE,
                                          FILE_DIRECTORY_FILE, h);
        if (!NT_SUCCESS(st)) return fail(status_text(st));
        Info info;
        if (!query(h.get(), info)) return fail(last_error());
        return id_of_info(info);
    }

    Result<void> rename_at(const DirHandle& from_dir, const std::string& from_name, const DirHandle& to_dir,
                           const std::string& to_name) override {
        if (!plain_name(from_name) || !plain_name(to_name)) return fail(kBadEntryName);
        Handle h;
        // DELETE access is what a rename needs. Because open_relative adds
        // FILE_OPEN_REPARSE_POINT, a link is renamed as itself.
        const NTSTATUS st = open_relative(handle_of(from_dir), kf::win::widen(from_name), DELETE | FILE_READ_ATTRIBUTES,
                                          FILE_OPEN, 0, h);
        if (!NT_SUCCESS(st)) return fail(status_text(st));
        const std::wstring target = kf::win::widen(to_name);
        // FILE_RENAME_INFO already holds one wide character of FileName, so this size leaves room
        // for the whole name plus one spare character; the name is not terminated.
        std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
        // With ReplaceIfExists off, an existing target makes the rename fail; the entry there is
        // left as it was.
        info->ReplaceIfExists = FALSE;
        info->RootDirectory = handle_of(to_dir);
        info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
        std::memcpy(info->FileName, target.data(), info->FileNameLength);
        // Straight to the kernel: the Win32 wrapper would turn the relative name into a path
        // of the current folder.
        IO_STATUS_BLOCK io{};
        const NTSTATUS rst =
            ::NtSetInformationFile(h.get(), &io, info, static_cast<ULONG>(buf.size()),
                                   static_cast<FILE_INFORMATION_CLASS>(10) /* FileRenameInformation */);
        if (!NT_SUCCESS(rst)) return fail(status_text(rst));
        return {};
    }

    Result<CopiedFile> copy_file_at(const DirHandle& from_dir, const std::string& from_name, const DirHandle& to_dir,
                                    const std::string& to_name, std::uint64_t max_bytes) override {
        // The source is opened first, refusing links, folders and anything that is not a disk
        // file, before any target is created.
        auto in = open_read_at(from_dir, from_name);
        if (!in) return fail(in.error());
        if (!plain_name(to_name)) return fail(kBadEntryName);
        Handle out;
        // FILE_CREATE never overwrites; DELETE access lets undo remove the new file through this
        // same handle.
        const NTSTATUS st = open_relative(handle_of(to_dir), kf::win::widen(to_name),
                                          GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, FILE_CREATE,
                                          FILE_NON_DIRECTORY_FILE, out);
        if (!NT_SUCCESS(st)) return fail(status_text(st));
        Info info;
        query(out.get(), info);
        CopiedFile result{id_of_info(info), 0};
        // On any failure the new file goes again: it is deleted through the handle that made it.
        auto undo = [&](Failure why) -> Result<CopiedFile> {
            (void)delete_by_handle(out.get());
            return why;
        };
        std::vector<char> buf(1 << 20);
        for (;;) {
            const long long n = (*in)->read(buf.data(), buf.size());
            if (n < 0) return undo(fail(last_error()));
            if (n == 0) break;
            // The limit is checked before each chunk is written. With max_bytes 1,500,000 and 1
            // MiB chunks, the first chunk fits, the second would reach 2,097,152, and the whole
            // new file is deleted.
            if (result.bytes + static_cast<std::uint64_t>(n) > max_bytes)
                return undo(fail(FailKind::OverLimit, kCopyOverLimit));
            DWORD wrote = 0;
            std::size_t done = 0;
            // WriteFile may write less than asked, so the rest of the chunk is written in further
            // calls.
            while (done < static_cast<std::size_t>(n)) {
                if (!::WriteFile(out.get(), buf.data() + done, static_cast<DWORD>(n - done), &wrote, nullptr))
                    return undo(fail(last_error()));
                done += wrote;
                result.bytes += wrote;
            }
        }
        // Flushing before reporting success means a late write error still removes the new file.
        if (!::FlushFileBuffers(out.get())) return undo(fail(last_error()));
        return result;
    }

    Result<std::unique_ptr<ReadHandle>> open_read_at(const DirHandle& dir, const std::string& name) override {
        if (!plain_name(name)) return fail(kBadEntryName);
        Handle h;
        // FILE_NON_DIRECTORY_FILE makes a folder fail to open here.
        const NTSTATUS st = open_relative(handle_of(dir), kf::win::widen(name), GENERIC_READ, FILE_OPEN,
                                          FILE_NON_DIRECTORY_FILE, h);
        if (!NT_SUCCESS(st)) return fail(status_text(st));
        Info info;
        if (!query(h.get(), info)) return fail(last_error());
        if (info.basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(kLinkNotFollowed);
        // GetFileType rejects pipes and character devices that passed the open.
        if (::GetFileType(h.get()) != FILE_TYPE_DISK) return fail(kf::win::error_text(ERROR_INVALID_FUNCTION));
        return std::unique_ptr<ReadHandle>(std::make_unique<WinRead>(std::move(h), id_of_info(info)));
    }

    Result<std::unique_ptr<WriteHandle>> create_file_at(const DirHandle& dir, const std::string& name) override {
        if (!plain_name(name)) return fail(kBadEntryName);
        Handle h;
        const NTSTATUS st = open_relative(handle_of(dir), kf::win::widen(name), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                          FILE_CREATE, FILE_NON_DIRECTORY_FILE, h);
        if (!NT_SUCCESS(st)) return fail(status_text(st));
        Info info;
        query(h.get(), info);
        // The identity is recorded at creation, so the file can later be removed only if it is
        // still the same one.
        return std::unique_ptr<WriteHandle>(std::make_unique<WinWrite>(std::move(h), id_of_info(info)));
    }

    Result<void> remove_file_at(const DirHandle& dir, const std::string& name, const EntryId& expected) override {
        // The kind flag makes the open fail when the entry is a folder, so this removes files
        // only.
        return remove_checked(dir, name, expected, FILE_NON_DIRECTORY_FILE);
    }
    Result<void> remove_empty_folder_at(const DirHandle& dir, const std::string& name,
                                        const EntryId& expected) override {
        // Only a folder opens with this flag, and the system refuses to delete a folder that still
        // holds entries.
        return remove_checked(dir, name, expected, FILE_DIRECTORY_FILE);
    }

private:
    // The identity is checked on the very handle that deletes: nothing swapped in between
    // the check and the removal can be removed instead.
    Result<void> remove_checked(const DirHandle& dir, const std::string& name, const EntryId& expected, ULONG kind) {
        // The entry is opened with DELETE access, compared by identity, and marked for deletion,
        // all through the same handle.
        if (!plain_name(name)) return fail(kBadEntryName);
        Handle h;
        const NTSTATUS st = open_relative(handle_of(dir), kf::win::widen(name), DELETE | FILE_READ_ATTRIBUTES,
                                          FILE_OPEN, kind, h);
        if (!NT_SUCCESS(st)) return fail(status_text(st));
        Info info;
        if (!query(h.get(), info)) return fail(last_error());
        if (!(id_of_info(info) == expected)) return fail(kEntryReplaced);
        return delete_by_handle(h.get());
    }
};

}  // namespace

std::shared_ptr<FileSystem> system_file_system() {
    // One instance is made on the first call and shared by every later caller; initialisation of a
    // function-local static happens only once, even across threads.
    static auto fs = std::make_shared<WinFileSystem>();
    return fs;
}

}  // namespace kf::actions::files
