// The real file system on POSIX systems. Creating calls use the kernel's own refusal to
// replace (mkdir, O_CREAT|O_EXCL, renameat2 with RENAME_NOREPLACE), so a name taken by
// another program between our check and our change is never overwritten.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "actions/files/fs.h"

namespace kf::actions::files {

namespace {

// The message text for an errno value; last_error reads errno when called, so it must run before
// any other call that could change errno.
std::string os_error(int err) { return std::system_category().message(err); }
std::string last_error() { return os_error(errno); }

// Owns one descriptor, where -1 means none, and closes it on destruction; copying is deleted so no
// descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who then closes it; used where the result of close
    // matters or where ownership moves into a reader.
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// A symbolic link is reported as a reparse point with name_surrogate set, so callers that skip
// reparse points skip links; anything that is not a folder, link or regular file (fifo, socket,
// device) is special.
EntryAttrs attrs_from(const struct stat& st) {
    EntryAttrs a;
    a.directory = S_ISDIR(st.st_mode);
    a.reparse = S_ISLNK(st.st_mode);
    a.name_surrogate = a.reparse;
    a.special = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode);
    // Like the listing of other systems, only files report a length.
    a.size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Times at or before the epoch are reported as 0.
    a.modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    // Device and inode together name one file under all its hard links; group_by_length counts
    // each such pair once.
    a.device = static_cast<std::uint64_t>(st.st_dev);
    a.file_id = static_cast<std::uint64_t>(st.st_ino);
    return a;
}

class FdReader : public ReadHandle {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    // Retries when a signal interrupts the read; the result is the bytes read, 0 at the end, or -1
    // on any other error.
    long long read(char* buf, std::size_t len) override {
        while (true) {
            ssize_t n = ::read(fd_.get(), buf, len);
            if (n >= 0) return n;
            if (errno != EINTR) return -1;
        }
    }

private:
    Fd fd_;
};

class FdWriter : public WriteHandle {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    // write may take fewer bytes than asked, so the loop advances past each partial write until
    // all of len is written.
    Fault write(const char* data, std::size_t len) override {
        while (len > 0) {
            ssize_t n = ::write(fd_.get(), data, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            data += n;
            len -= static_cast<std::size_t>(n);
        }
        return std::nullopt;
    }
    Fault finish() override {
        // EINVAL from fsync means the file does not support syncing and is not treated as failure;
        // release makes this close the only one, so its error can be reported.
        if (::fsync(fd_.get()) != 0 && errno != EINVAL) return last_error();
        if (::close(fd_.release()) != 0) return last_error();
        return std::nullopt;
    }

private:
    Fd fd_;
};

// Copies the content of one open file into another; nothing on success.
Fault copy_content(int in, int out, std::uint64_t size) {
    // copy_file_range with null offsets advances both file positions, so if it stops midway on one
    // of the listed errors the read and write loop below carries on from where it left off.
    bool use_range = true;
    std::uint64_t done = 0;
    while (use_range && done < size) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                use_range = false;
                break;
            }
            return last_error();
        }
        if (n == 0) break;  // the source shrank meanwhile
        done += static_cast<std::uint64_t>(n);
    }
    // Whatever is left (a file that grew since fstat, or no copy_file_range here) the plain way.
    std::string buf(1 << 16, '\0');
    // Reads until the end whatever size said, so a file that grew is copied whole.
    while (true) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::nullopt;
        const char* p = buf.data();
        while (n > 0) {
            ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
            if (w < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            p += w;
            n -= w;
        }
    }
}

class PosixFileSystem : public FileSystem {
public:
    PathStyle style() const override { return PathStyle::Posix; }

    Checked<std::string> canonical(const std::string& path) override {
        // realpath resolves links, "." and ".." and returns a malloc'd buffer, freed once copied.
        char* r = ::realpath(path.c_str(), nullptr);
        if (!r) return refuse(last_error());
        std::string out(r);
        std::free(r);
        return out;
    }

    Checked<EntryAttrs> lstat(const std::string& path) override {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW describes a link itself, whereas stat below follows it.
        if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse(last_error());
        return attrs_from(st);
    }

    Checked<EntryAttrs> stat(const std::string& path) override {
        struct stat st {};
        if (::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return refuse(last_error());
        return attrs_from(st);
    }

    Checked<Listing> list(const std::string& dir, std::size_t max_delivered) override {
        // O_DIRECTORY refuses anything that is not a folder and O_NOFOLLOW refuses a link as the
        // last component; fdopendir owns fd on success, so closedir closes it, and only on failure
        // is it closed here.
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return refuse(last_error());
        DIR* d = ::fdopendir(fd);
        if (!d) {
            auto err = last_error();
            ::close(fd);
            return refuse(err);
        }
        Listing out;
        // At most max_delivered entries; walk_folder asks for one more than its remaining budget
        // so it can tell the budget was passed.
        while (out.entries.size() < max_delivered) {
            errno = 0;
            struct dirent* e = ::readdir(d);
            if (!e) break;  // the end, or a listing error: what was delivered stands
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            DirEntry entry{name, std::nullopt};
            struct stat st {};
            // Looked up through the listing's own descriptor, so the entry is read from the very
            // folder being listed; when the stat fails (the entry vanished) attrs stays empty and
            // callers skip the entry.
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.attrs = attrs_from(st);
            out.entries.emplace_back(std::move(entry));
        }
        ::closedir(d);
        return out;
    }

    Fault make_folder(const std::string& path) override {
        // Fails with EEXIST when anything holds the name; the mode is narrowed by the umask.
        if (::mkdirat(AT_FDCWD, path.c_str(), 0777) != 0) return last_error();
        return std::nullopt;
    }

    Fault rename_no_replace(const std::string& from, const std::string& to) override {
        // Never falls back to a plain rename: a file system that cannot refuse to replace is refused.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
        return std::nullopt;
    }

    Fault copy_file_no_replace(const std::string& from, const std::string& to) override {
        // O_NONBLOCK keeps opening a fifo or device from blocking before fstat can refuse it;
        // O_NOFOLLOW refuses a link as the last component.
        Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.get() < 0) return last_error();
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return last_error();
        if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
        ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
        // O_CREAT with O_EXCL fails if the name exists, even as a dangling link; the copy takes
        // the source's permission bits, narrowed by the umask.
        Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
        if (out.get() < 0) return last_error();
        // From here on the target is ours: remove it again if anything fails.
        Fault err = copy_content(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size));
        if (!err) {
            // Gives the copy the source's access and modification times.
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out.get(), times);
            // A failing close sets err, so the target is unlinked below.
            if (::close(out.release()) != 0) err = last_error();
        }
        if (err) {
            ::unlink(to.c_str());
            return err;
        }
        return std::nullopt;
    }

    Checked<std::unique_ptr<ReadHandle>> open_read(const std::string& path) override {
        // The same open, check and unblock steps as copy_file_no_replace, so only regular files
        // reached without a final link are read.
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return refuse(last_error());
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return refuse(last_error());
        if (!S_ISREG(st.st_mode)) return refuse(os_error(EINVAL));
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        // release passes the descriptor to FdReader, so the local Fd does not close it.
        return std::unique_ptr<ReadHandle>(new FdReader(fd.release()));
    }

    Checked<std::unique_ptr<WriteHandle>> create_new_file(const std::string& path) override {
        // Created with 0666 before the umask; nothing is synced until the writer's finish.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return refuse(last_error());
        return std::unique_ptr<WriteHandle>(new FdWriter(fd));
    }

    Fault remove_file(const std::string& path) override {
        // Flag 0 makes unlinkat refuse folders.
        if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0) return last_error();
        return std::nullopt;
    }

    Fault remove_empty_folder(const std::string& path) override {
        // AT_REMOVEDIR removes only an empty folder and fails with ENOTEMPTY otherwise.
        if (::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0) return last_error();
        return std::nullopt;
    }
};

}  // namespace

// One instance for all callers, made on the first call; a function-local static is initialised
// once even under threads.
std::shared_ptr<FileSystem> system_file_system() {
    static auto fs = std::make_shared<PosixFileSystem>();
    return fs;
}

}  // namespace kf::actions::files
#endif
