#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace kf {

namespace {
std::mutex& save_lock() {
    static std::mutex m;
    return m;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void set_error(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
}
}  // namespace

bool atomic_write_file(const std::filesystem::path& path, std::string_view content, std::string* error,
                       unsigned mode) {
    std::lock_guard lk(save_lock());
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::random_device rd;
    std::string tmp_name = "." + path.filename().string() + ".tmp-" + std::to_string(rd()) + std::to_string(::getpid());
    auto tmp = dir / tmp_name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        set_error(error, "cannot create " + tmp.string());
        return false;
    }
    bool ok = write_all(fd, content) && ::fsync(fd) == 0;
    if (!ok) set_error(error, "cannot write " + tmp.string());
    if (::close(fd) != 0 && ok) {
        set_error(error, "cannot close " + tmp.string());
        ok = false;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        set_error(error, "cannot replace " + path.string());
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool append_to_file(const std::filesystem::path& path, std::string_view line, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_error(error, "cannot open " + path.string());
        return false;
    }
    bool ok = write_all(fd, line);
    if (!ok) set_error(error, "cannot write " + path.string());
    ::close(fd);
    return ok;
}

bool read_file(const std::filesystem::path& path, std::string& out, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, "cannot open " + path.string());
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EISDIR;
        set_error(error, "not a file: " + path.string());
        ::close(fd);
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_error(error, "cannot read " + path.string());
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace kf
