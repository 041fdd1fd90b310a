// The real file system on POSIX systems, reached through descriptors. The shared folder is
// opened once with O_PATH; every folder below it is opened beneath an open folder with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS) or, where the
// kernel has no openat2, by a walk of O_NOFOLLOW|O_DIRECTORY opens; every change is an *at
// call on a name inside an open folder. Creating calls use the kernel's own refusal to
// replace (mkdirat, O_CREAT|O_EXCL, renameat2 with RENAME_NOREPLACE).
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "actions/files/linux/posix_fs.h"
#include "common/linux/posix_io.h"

namespace kf::actions::files {

namespace {

std::string os_error(int err) { return errno_text(err); }
std::string last_error() { return errno_text(); }

EntryId id_from(const struct stat& st) {
    return EntryId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

EntryAttrs attrs_from(const struct stat& st) {
    EntryAttrs a;
    a.directory = S_ISDIR(st.st_mode);
    a.reparse = S_ISLNK(st.st_mode);
    a.name_surrogate = a.reparse;
    a.special = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode);
    // Like the listing of other systems, only files report a length.
    a.size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    a.modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    a.device = static_cast<std::uint64_t>(st.st_dev);
    a.file_id = static_cast<std::uint64_t>(st.st_ino);
    return a;
}

// One plain entry name: anything that could climb, descend or name the folder itself is refused.
bool plain_name(const std::string& name) {
    // Also refuses an embedded NUL: c_str() would cut the name there, so the call would act on a
    // shorter name than the one checked ("a\0b" would become "a").
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Owns an O_PATH descriptor, closed through Fd when the last DirRef lets go, plus the identity
// dir_from read at opening; id() is never read again, so it names the folder as it was opened.
class PosixDir : public DirHandle {
public:
    PosixDir(int fd, EntryId id) : fd_(fd), id_(id) {}
    int fd() const { return fd_.get(); }
    EntryId id() const override { return id_; }
    // Reads the /proc/self/fd link of the held descriptor. Answers nothing when /proc cannot be
    // read, readlink fails, or the answer fills the whole PATH_MAX buffer; open_root then compares
    // identities instead.
    std::optional<std::string> where() const override {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_.get());
        std::string buf(PATH_MAX, '\0');
        ssize_t n = ::readlink(link, buf.data(), buf.size());
        // readlink adds no terminator and silently truncates, so an answer as long as the buffer
        // cannot be trusted to be whole.
        if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        // A folder that was removed meanwhile is reported with this suffix: it lies nowhere.
        if (buf.ends_with(" (deleted)")) return std::nullopt;
        return buf;
    }

private:
    Fd fd_;
    EntryId id_;
};

// Every DirHandle given to this file system must be a PosixDir; a dynamic_cast to a reference
// throws std::bad_cast for any other kind.
int fd_of(const DirHandle& d) { return dynamic_cast<const PosixDir&>(d).fd(); }

// Wraps an O_PATH folder descriptor, proving it is a folder.
Result<DirRef> dir_from(int raw) {
    // Ownership is taken at once, so every failure below closes the descriptor.
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_error());
    // A link opened with O_PATH|O_NOFOLLOW yields the link itself; it is refused with ELOOP and
    // any other non-folder with ENOTDIR.
    if (!S_ISDIR(st.st_mode)) return fail(os_error(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR));
    return DirRef(std::make_shared<PosixDir>(fd.release(), id_from(st)));
}

// Retries a read that a signal interrupted; any other error gives -1 with errno left for the
// caller.
class FdReader : public ReadHandle {
public:
    FdReader(int fd, EntryId id) : fd_(fd), id_(id) {}
    long long read(char* buf, std::size_t len) override {
        while (true) {
            ssize_t n = ::read(fd_.get(), buf, len);
            if (n >= 0) return n;
            if (errno != EINTR) return -1;
        }
    }
    EntryId id() const override { return id_; }

private:
    Fd fd_;
    EntryId id_;
};

class FdWriter : public WriteHandle {
public:
    FdWriter(int fd, EntryId id) : fd_(fd), id_(id) {}
    Result<void> write(const char* data, std::size_t len) override { return write_all(fd_.get(), {data, len}); }
    Result<void> finish() override {
        // fsync fails with EINVAL on descriptors that cannot be synchronized; that alone is not
        // treated as a failure.
        if (::fsync(fd_.get()) != 0 && errno != EINVAL) return fail(last_error());
        // Released before closing so the Fd does not close it a second time; after finish the
        // handle holds no descriptor.
        if (::close(fd_.release()) != 0) return fail(last_error());
        return {};
    }
    EntryId id() const override { return id_; }

private:
    Fd fd_;
    EntryId id_;
};

// Copies what `in` holds into `out`, counting each byte as it is written; a source that
// holds or grows to more than `max_bytes` stops the copy. Nothing on success.
Result<void> copy_content(int in, int out, std::uint64_t max_bytes, std::uint64_t& written) {
    // copy_file_range is tried first; once the kernel or file system refuses it (cross-device,
    // unsupported, invalid) the rest of this call uses read and write. `written` is the caller's
    // counter, so after a failure it still tells how much reached the new file.
    bool use_range = true;
    std::string buf;
    while (true) {
        // Cannot wrap: every step below asks for at most `room` bytes, so `written` never passes
        // `max_bytes`.
        const std::uint64_t room = max_bytes - written;
        // Example: with max_bytes 100 and a 100-byte source, room reaches 0, the probe reads 0 and
        // the copy succeeds; had the source grown to 101 bytes, the probe gets one byte and the
        // copy fails over the limit. The probe byte is never written.
        if (room == 0) {
            // Exactly at the limit: the copy is whole only when nothing follows.
            char probe;
            ssize_t n;
            do n = ::read(in, &probe, 1);
            while (n < 0 && errno == EINTR);
            if (n < 0) return fail(last_error());
            if (n != 0) return fail(FailKind::OverLimit, kCopyOverLimit);
            return {};
        }
        // At most 1 MiB per step, and never more than the room left.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, 1 << 20));
        if (use_range) {
            // With null offsets both file positions advance, so a later switch to read and write
            // continues where this stopped.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                    use_range = false;
                    continue;
                }
                return fail(last_error());
            }
            // The source ended, possibly shorter than it was when opened; what was copied is the
            // whole copy.
            if (n == 0) return {};
            written += static_cast<std::uint64_t>(n);
            continue;
        }
        // The 64 KiB buffer is allocated only once the fallback is needed.
        if (buf.empty()) buf.resize(1 << 16);
        ssize_t n = ::read(in, buf.data(), std::min(buf.size(), want));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) return {};
        const char* p = buf.data();
        // Short writes are looped until the chunk is out, each part counted as soon as it is
        // written.
        while (n > 0) {
            ssize_t w = ::write(out, p, static_cast<std::size_t>(n));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(last_error());
            }
            p += w;
            n -= w;
            written += static_cast<std::uint64_t>(w);
        }
    }
}

// Opens a regular file for reading without following a link and without blocking on a FIFO.
Result<int> open_regular(int dir, const std::string& name, struct stat& st) {
    if (!plain_name(name)) return fail(os_error(EINVAL));
    // O_NOFOLLOW makes a link at the name fail; O_NONBLOCK keeps the open of a FIFO from waiting
    // for a writer; O_NOCTTY keeps a terminal from becoming the controlling one.
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return fail(last_error());
    if (::fstat(fd.get(), &st) != 0) return fail(last_error());
    // The type is checked on the opened descriptor, so an entry swapped in after the listing is
    // caught here; folders, devices, FIFOs and sockets all fail with EINVAL.
    if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd.release();
}

// Removes `name` from `dir` when it still is the entry `expected`.
Result<void> remove_checked(int dir, const std::string& name, const EntryId& expected, bool folder) {
    if (!plain_name(name)) return fail(os_error(EINVAL));
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
    // The entry now at the name is not the one recorded when it was made, so it is left alone.
    if (id_from(st) != expected) return fail(kNotTheEntryMade);
    // Example: asked to remove a folder but the matching entry is a file, the call fails with
    // ENOTDIR and nothing is removed.
    if (folder != S_ISDIR(st.st_mode)) return fail(os_error(folder ? ENOTDIR : EISDIR));
    if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return fail(last_error());
    return {};
}

class PosixFileSystem : public FileSystem {
public:
    // false gives the walking variant, whose open_dir never tries openat2.
    explicit PosixFileSystem(bool try_openat2) : openat2_(try_openat2) {}

    PathStyle style() const override { return PathStyle::Posix; }

    // realpath resolves every link, "." and "..", and fails when any component is missing; its
    // allocated buffer is freed after copying.
    Result<std::string> canonical(const std::string& path) override {
        char* r = ::realpath(path.c_str(), nullptr);
        if (!r) return fail(last_error());
        std::string out(r);
        std::free(r);
        return out;
    }

    Result<DirRef> open_root(const std::string& canonical_root) override {
        // O_NOFOLLOW covers only the last component; earlier ones are resolved normally, which is
        // why the held folder's place is checked below.
        int raw = ::open(canonical_root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) return fail(last_error());
        auto dir = dir_from(raw);
        if (!dir) return dir;
        auto at = (*dir)->where();
        if (at) {
            // The reported place must equal the canonical path text exactly.
            if (*at != canonical_root) return fail(kRootMoved);
        } else {
            // No /proc to ask: the folder at that path now must be the one we hold.
            struct stat st {};
            // stat follows links here on purpose: whatever folder that path reaches now must have
            // the held folder's identity.
            if (::stat(canonical_root.c_str(), &st) != 0 || id_from(st) != (*dir)->id()) return fail(kRootMoved);
        }
        return dir;
    }

    // Walks from "/" one component at a time, following links, and makes each missing folder with
    // mode 0700. Empty and "." components are skipped, so "//a/./b/" reaches a/b; ".." is opened
    // as it stands.
    Result<DirRef> open_own_folder(const std::string& path) override {
        if (path.empty() || path[0] != '/') return fail(os_error(EINVAL));
        Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (cur.get() < 0) return fail(last_error());
        std::size_t pos = 0;
        while (pos < path.size()) {
            std::size_t end = path.find('/', pos);
            if (end == std::string::npos) end = path.size();
            const std::string name = path.substr(pos, end - pos);
            pos = end + 1;
            if (name.empty() || name == ".") continue;
            int next = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            // Only a missing component is created; EEXIST is tolerated because another process may
            // make it between the open and mkdirat.
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_error());
                next = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            if (next < 0) return fail(last_error());
            cur = Fd(next);
        }
        return dir_from(cur.release());
    }

    Result<DirRef> open_dir(const DirHandle& base, const std::vector<std::string>& below) override {
        const int base_fd = fd_of(base);
        if (below.empty()) {
            // An empty path gives a duplicate descriptor, which dir_from checks and whose identity
            // it reads afresh.
            int dup = ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
            if (dup < 0) return fail(last_error());
            return dir_from(dup);
        }
        std::string rel;
        for (const auto& name : below) {
            // Every name is checked before anything is opened, so "a/b" as one element is refused
            // rather than walked as two.
            if (!plain_name(name)) return fail(os_error(EINVAL));
            if (!rel.empty()) rel += '/';
            rel += name;
        }
        // Shared by every thread using the same instance; relaxed order is enough because a thread
        // that still sees true just tries openat2 once more and meets ENOSYS again.
        if (openat2_.load(std::memory_order_relaxed)) {
            struct open_how how {};
            how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
            long fd;
            int tries = 0;
            // openat2 may answer EAGAIN when a concurrent rename could have disturbed the lookup;
            // at most 16 calls are made, after which EAGAIN is reported as the failure.
            do fd = ::syscall(SYS_openat2, base_fd, rel.c_str(), &how, sizeof how);
            while (fd < 0 && errno == EAGAIN && ++tries < 16);
            if (fd >= 0) return dir_from(static_cast<int>(fd));
            // Only a kernel without openat2 switches to walking; any other error (a link, an
            // escape, a missing folder) is the answer.
            if (errno != ENOSYS) return fail(last_error());
            openat2_.store(false, std::memory_order_relaxed);  // an older kernel: walk from now on
        }
        // The walk starts from a duplicate so that replacing `cur` never closes the caller's
        // descriptor.
        Fd cur(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
        if (cur.get() < 0) return fail(last_error());
        for (const auto& name : below) {
            Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) return fail(last_error());
            // With O_PATH, O_NOFOLLOW opens a link itself rather than failing: refuse it here.
            struct stat st {};
            if (::fstat(next.get(), &st) != 0) return fail(last_error());
            if (!S_ISDIR(st.st_mode)) return fail(os_error(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR));
            cur = Fd(next.release());
        }
        return dir_from(cur.release());
    }

    Result<EntryAttrs> stat_at(const DirHandle& dir, const std::string& name) override {
        struct stat st {};
        // The empty name gives the held folder's own attributes.
        if (name.empty()) {
            if (::fstat(fd_of(dir), &st) != 0) return fail(last_error());
            return attrs_from(st);
        }
        if (!plain_name(name)) return fail(os_error(EINVAL));
        // AT_SYMLINK_NOFOLLOW makes a link report itself rather than its target.
        if (::fstatat(fd_of(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
        return attrs_from(st);
    }

    Result<Listing> list(const DirHandle& dir, std::size_t max_delivered) override {
        // The held folder itself, opened for reading: "." is looked up in it, not by any path.
        int fd = ::openat(fd_of(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The opened descriptor belongs to the DIR stream from fdopendir on, and closedir closes
        // it; only when fdopendir fails is it closed by hand.
        if (fd < 0) return fail(last_error());
        DIR* d = ::fdopendir(fd);
        if (!d) {
            auto err = last_error();
            ::close(fd);
            return fail(err);
        }
        Listing out;
        // Counts delivered entries only, "." and ".." excluded; max_delivered 0 gives an empty
        // listing without reading.
        while (out.entries.size() < max_delivered) {
            errno = 0;
            struct dirent* e = ::readdir(d);
            if (!e) break;  // the end, or a listing error: what was delivered stands
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            DirEntry entry{name, std::nullopt};
            struct stat st {};
            // Looked up relative to the listing's own descriptor; attrs stay nothing when the
            // entry vanished meanwhile or cannot be read. Each element pushed here holds a
            // DirEntry.
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.attrs = attrs_from(st);
            out.entries.emplace_back(std::move(entry));
        }
        ::closedir(d);
        return out;
    }

    Result<EntryId> make_folder_at(const DirHandle& dir, const std::string& name) override {
        if (!plain_name(name)) return fail(os_error(EINVAL));
        // Mode 0777 is narrowed by the process umask; an existing name of any kind fails with
        // EEXIST.
        if (::mkdirat(fd_of(dir), name.c_str(), 0777) != 0) return fail(last_error());
        struct stat st {};
        // The identity is read back by name without following a link, for a later
        // remove_empty_folder_at.
        if (::fstatat(fd_of(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
        return id_from(st);
    }

    Result<void> rename_at(const DirHandle& from_dir, const std::string& from_name, const DirHandle& to_dir,
                           const std::string& to_name) override {
        if (!plain_name(from_name) || !plain_name(to_name)) return fail(os_error(EINVAL));
        // Never falls back to a plain rename: a file system that cannot refuse to replace is refused.
        if (::renameat2(fd_of(from_dir), from_name.c_str(), fd_of(to_dir), to_name.c_str(), RENAME_NOREPLACE) != 0)
            return fail(last_error());
        return {};
    }

    Result<CopiedFile> copy_file_at(const DirHandle& from_dir, const std::string& from_name, const DirHandle& to_dir,
                                    const std::string& to_name, std::uint64_t max_bytes) override {
        struct stat st {};
        // The source is opened before the new file is made, so a refused source never leaves a
        // file behind.
        auto opened = open_regular(fd_of(from_dir), from_name, st);
        if (!opened) return fail(opened.error());
        Fd in(*opened);
        // Refuses early on the opened file's size: a 200-byte source with max_bytes 100 fails here
        // before anything is created. copy_content counts again because the file may grow.
        if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(FailKind::OverLimit, kCopyOverLimit);
        if (!plain_name(to_name)) return fail(os_error(EINVAL));
        const int to_fd = fd_of(to_dir);
        Fd out(
            ::openat(to_fd, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
        if (out.get() < 0) return fail(last_error());
        struct stat made {};
        if (::fstat(out.get(), &made) != 0) {
            // Cannot tell which file we made: leave it rather than remove a stranger's.
            return fail(last_error());
        }
        // The identity recorded right after creation is what remove_checked later insists on, so
        // only this very file can be removed.
        CopiedFile result{id_from(made), 0};
        // From here on the new file is ours: remove it again (and only it) if anything fails.
        Result<void> copied = copy_content(in.get(), out.get(), max_bytes, result.bytes);
        if (copied) {
            // Access and modification times are taken from the source as it was opened; a failure
            // to set them is not reported.
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out.get(), times);
            // A close error counts as a failed copy, so the new file is removed below.
            if (::close(out.release()) != 0) copied = fail(last_error());
        }
        if (!copied) {
            // Any descriptor still held is let go before the file is removed.
            out = Fd();
            (void)remove_checked(to_fd, to_name, result.id, false);
            return copied.failure();
        }
        return result;
    }

    Result<std::unique_ptr<ReadHandle>> open_read_at(const DirHandle& dir, const std::string& name) override {
        struct stat st {};
        auto opened = open_regular(fd_of(dir), name, st);
        if (!opened) return fail(opened.error());
        // The identity comes from the opened descriptor, so callers can compare it with the
        // EntryId they listed.
        return std::unique_ptr<ReadHandle>(new FdReader(*opened, id_from(st)));
    }

    Result<std::unique_ptr<WriteHandle>> create_file_at(const DirHandle& dir, const std::string& name) override {
        if (!plain_name(name)) return fail(os_error(EINVAL));
        // O_EXCL never opens an existing entry, and a link at the name counts as existing; mode
        // 0666 is narrowed by the umask.
        Fd fd(::openat(fd_of(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.get() < 0) return fail(last_error());
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail(last_error());
        return std::unique_ptr<WriteHandle>(new FdWriter(fd.release(), id_from(st)));
    }

    Result<void> remove_file_at(const DirHandle& dir, const std::string& name, const EntryId& expected) override {
        return remove_checked(fd_of(dir), name, expected, false);
    }

    Result<void> remove_empty_folder_at(const DirHandle& dir, const std::string& name,
                                        const EntryId& expected) override {
        return remove_checked(fd_of(dir), name, expected, true);
    }

private:
    std::atomic<bool> openat2_;
};

}  // namespace

// One instance per process, built on first call; once its openat2 flag switches off, it stays off
// for every caller.
std::shared_ptr<FileSystem> system_file_system() {
    static auto fs = std::make_shared<PosixFileSystem>(true);
    return fs;
}

// A separate instance whose open_dir always walks component by component.
std::shared_ptr<FileSystem> walking_file_system() {
    static auto fs = std::make_shared<PosixFileSystem>(false);
    return fs;
}

}  // namespace kf::actions::files
