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

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_failure();
    return {};
}

}  // namespace kf::notes
