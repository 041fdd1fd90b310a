// Binary file I/O through the wide API: paths are never read in the ANSI code page, and no
// line-end translation touches a byte.
#include "notes/file_io.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <system_error>

#include "common/utf8_path.h"
#include "common/windows/win32.h"

namespace kf::notes {

namespace {
Failure system_failure(DWORD code = ::GetLastError()) { return fail(win::error_text(code)); }
}  // namespace

struct OutputFile::Handle {
    win::Handle file;
};

OutputFile::OutputFile(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

// `use` only matters on Linux: files here inherit the profile folder's owner-only access, and
// whether a file can be run follows from its name.
Result<OutputFile> OutputFile::create(const std::filesystem::path& path, FileUse /*use*/) {
    auto h = std::make_unique<Handle>();
    // The link itself is opened, never what it points at; then refused.
    h->file = win::Handle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h->file.valid()) return system_failure();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h->file.get(), &info)) return system_failure();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return system_failure(ERROR_CANT_ACCESS_FILE);
    if (!::SetEndOfFile(h->file.get())) return system_failure();
    return OutputFile(std::move(h));
}

Result<void> OutputFile::write(std::string_view data) {
    while (!data.empty()) {
        const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD n = 0;
        if (!::WriteFile(h_->file.get(), data.data(), chunk, &n, nullptr)) return system_failure();
        data.remove_prefix(n);
    }
    return {};
}

Result<void> OutputFile::close() {
    HANDLE h = h_->file.release();
    if (h && h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) return system_failure();
    return {};
}

Result<InputFd> InputFd::open(const std::filesystem::path& path) {
    const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return fail(std::generic_category().message(errno));
    return InputFd(fd);
}

InputFd::~InputFd() {
    if (fd_ >= 0) ::_close(fd_);
}

struct PieceFile::Handle {
    std::filesystem::path path;
    ~Handle() {
        if (!path.empty()) ::DeleteFileW(path.c_str());
    }
};

PieceFile::PieceFile(std::unique_ptr<Handle> h, std::string reader_path)
    : h_(std::move(h)), reader_path_(std::move(reader_path)) {}
PieceFile::PieceFile(PieceFile&&) noexcept = default;
PieceFile& PieceFile::operator=(PieceFile&&) noexcept = default;
PieceFile::~PieceFile() = default;

// The transcriber opens its input without sharing deletion, so the file keeps its name while
// it is read; it goes as soon as this object does.
Result<PieceFile> PieceFile::write(const std::filesystem::path& path, std::string_view bytes) {
    auto file = OutputFile::create(path, FileUse::Private);
    if (!file) return file.failure();
    auto h = std::make_unique<Handle>();
    h->path = path;  // from here the file goes with the handle, also on a failed write
    Result<void> done = file->write(bytes);
    if (done) done = file->close();
    if (!done) return done.failure();
    return PieceFile(std::move(h), path_to_utf8(path));
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Windows' rename refuses to replace a file that exists.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return system_failure();
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(path.c_str())) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return system_failure(code);
    }
    return {};
}

}  // namespace kf::notes
