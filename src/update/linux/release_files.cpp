// The Linux side of the feed: this computer's package key and the new file a download lands in.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "update/package_writer.h"
#include "update/release.h"

namespace kf::update {

namespace fs = std::filesystem;

// Falls back to "x86_64" only when uname fails, and renames "arm64" to "aarch64" so both spellings
// find the same manifest key, e.g. "linux-aarch64".
std::string platform_key() {
    struct utsname u {};
    std::string arch = "x86_64";
    if (::uname(&u) == 0) arch = u.machine;
    if (arch == "arm64") arch = "aarch64";
    return "linux-" + arch;
}

struct NewPackageFile::Handle {
    int fd = -1;
};

NewPackageFile::NewPackageFile(const fs::path& path) : handle_(std::make_unique<Handle>()), path_(path) {
    // O_EXCL makes the open fail if anything already exists at the path, leaving fd at -1 so
    // created() answers false; 0600 keeps the file to its owner, and O_CLOEXEC keeps started
    // processes from inheriting it.
    handle_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

NewPackageFile::~NewPackageFile() {
    if (handle_->fd >= 0) ::close(handle_->fd);
}

bool NewPackageFile::created() const { return handle_->fd >= 0; }

bool NewPackageFile::write(const char* data, std::size_t n) {
    // A single write may take only part of the buffer, so the loop advances past what was written
    // and retries after a signal interruption.
    while (n > 0) {
        ssize_t w = ::write(handle_->fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool NewPackageFile::finish() {
    const bool synced = ::fsync(handle_->fd) == 0;
    ::close(handle_->fd);
    // Reset so the destructor and discard() do not close the descriptor a second time.
    handle_->fd = -1;
    return synced;
}

void NewPackageFile::discard() {
    if (handle_->fd >= 0) ::close(handle_->fd);
    handle_->fd = -1;
    ::unlink(path_.c_str());
}

}  // namespace kf::update
