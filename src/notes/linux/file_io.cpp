#include "notes/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/linux/posix_io.h"

namespace kf::notes {

namespace {
Failure errno_failure(int err = errno) { return fail(errno_text(err)); }

mode_t mode_of(FileUse use) {
    switch (use) {
        case FileUse::Private: return 0600;
        case FileUse::Shared: return 0644;
        case FileUse::Program: return 0755;
    }
    return 0600;
}
}  // namespace

struct OutputFile::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd);
    }
};

OutputFile::OutputFile(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, FileUse use) {
    auto h = std::make_unique<Handle>();
    h->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode_of(use));
    if (h->fd < 0) return errno_failure();
    // A file that was already there keeps its old mode: the program and its libraries are
    // run from here, so they get theirs whatever it was.
    if (use == FileUse::Program && ::fchmod(h->fd, 0755) != 0) return errno_failure();
    return OutputFile(std::move(h));
}

Result<void> OutputFile::write(std::string_view data) { return write_all(h_->fd, data); }

Result<void> OutputFile::close() {
    const int fd = h_->fd;
    h_->fd = -1;
    if (fd >= 0 && ::close(fd) != 0) return errno_failure();
    return {};
}

Result<InputFd> InputFd::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_failure();
    return InputFd(fd);
}

InputFd::~InputFd() {
    if (fd_ >= 0) ::close(fd_);
}

struct PieceFile::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd);
    }
};

PieceFile::PieceFile(std::unique_ptr<Handle> h, std::string reader_path)
    : h_(std::move(h)), reader_path_(std::move(reader_path)) {}
PieceFile::PieceFile(PieceFile&&) noexcept = default;
PieceFile& PieceFile::operator=(PieceFile&&) noexcept = default;
PieceFile::~PieceFile() = default;

Result<PieceFile> PieceFile::write(const std::filesystem::path& path, std::string_view bytes) {
    auto h = std::make_unique<Handle>();
    // A new name only: a link or a file planted at the path is never written through.
    h->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (h->fd < 0) return errno_failure();
    // Before the first byte of audio: from here a kill of any kind leaves nothing to find.
    if (::unlink(path.c_str()) != 0) return errno_failure();
    if (auto written = write_all(h->fd, bytes); !written) return written.failure();
    // The transcriber runs under a watcher process, so the path names this process, not "self".
    std::string reader = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(h->fd);
    return PieceFile(std::move(h), std::move(reader));
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_failure();
    return {};
}

}  // namespace kf::notes
