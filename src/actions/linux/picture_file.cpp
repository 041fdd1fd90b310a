// The screen picture's private folder and file on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "actions/picture_file.h"
#include "common/known_folders.h"
#include "common/linux/posix_io.h"

namespace kf::actions {

PrivateFolder::PrivateFolder() {
    std::string tmpl = (temp_dir() / "kelpford-shot-XXXXXX").string();
    // mkdtemp replaces XXXXXX with a unique suffix and makes the folder readable only by its
    // owner; on failure path_ stays empty and the destructor does nothing.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

PrivateFolder::~PrivateFolder() {
    if (!path_.empty()) {
        // Only the last name handed out by file() is unlinked; rmdir fails and leaves the folder
        // if anything else is in it.
        if (!file_.empty()) ::unlink(file_.c_str());
        ::rmdir(path_.c_str());
    }
}

// Each call replaces the recorded name, so only the latest file is removed at destruction.
const std::string& PrivateFolder::file(const std::string& name) { return file_ = path_ + "/" + name; }

std::optional<std::string> write_new_private_file(const std::string& path, std::string_view bytes) {
    // O_EXCL and O_NOFOLLOW make the open fail if anything, a link included, already has that
    // name; the new file gets mode 0600.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno_text();
    if (auto written = write_all(fd.get(), bytes); !written.ok()) return written.error();
    return std::nullopt;
}

// Appends to bytes; the size is checked both from fstat and while reading, since the file may grow
// after fstat.
PictureRead read_picture_file(const std::string& path, std::uint64_t max_bytes, std::string& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PictureRead::Failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return PictureRead::Failed;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return PictureRead::TooLarge;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried instead of treated as failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return PictureRead::Failed;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > max_bytes) {
            ::close(fd);
            return PictureRead::TooLarge;
        }
    }
    ::close(fd);
    return PictureRead::Ok;
}

}  // namespace kf::actions
