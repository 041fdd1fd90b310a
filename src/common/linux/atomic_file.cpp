/*
 * Saves files on Linux so a reader sees either the old content or the whole new content. The
 * content goes to a hidden temporary file with a unique name in the same folder, is flushed to
 * disk, and is then renamed over the target, after which the folder is synced too. One
 * process-wide mutex serializes these saves. Appends and reads open the path directly, and each
 * failure becomes one sentence "<what> <path>: <system reason>".
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "common/linux/posix_io.h"
#include "common/sentences.h"

namespace kf {

namespace {
// A function-local static, so the mutex exists before the first save whatever the order of static
// initialization.
std::mutex& save_lock() {
    static std::mutex m;
    return m;
}

// `err` defaults to errno as it is at the call, so call this straight after the failing system
// call, before anything else can change errno.
Failure failed(std::string_view what, const std::string& path, int err = errno) {
    return fail(file_failure(what, path, errno_text(err)));
}
}  // namespace

Result<void> atomic_write_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    std::lock_guard lk(save_lock());
    auto dir = path.parent_path();
    // A bare filename has an empty parent; "." keeps the temporary file on the target's
    // filesystem, which rename needs.
    if (dir.empty()) dir = ".";
    std::random_device rd;
    // The random number and the process id keep two savers of one path from picking the same name,
    // e.g. ".settings.json.tmp-<random><pid>".
    std::string tmp_name = "." + path.filename().string() + ".tmp-" + std::to_string(rd()) + std::to_string(::getpid());
    auto tmp = dir / tmp_name;
    // O_EXCL fails rather than reuse an existing file; `mode`, narrowed by umask, becomes the
    // final file's permission, since the rename keeps it.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) return failed(kCannotCreate, tmp.string());
    Result<void> done = write_all(fd.get(), content);
    if (!done.ok()) done = fail(file_failure(kCannotWrite, tmp.string(), done.error()));
    else if (::fsync(fd.get()) != 0) done = failed(kCannotWrite, tmp.string());
    // close is checked because some filesystems report write errors only then; release() keeps Fd
    // from closing the descriptor again.
    if (::close(fd.release()) != 0 && done.ok()) done = failed(kCannotClose, tmp.string());
    // The rename comes only after the data is synced, so the target never names a partly written
    // file.
    if (done.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) done = failed(kCannotReplace, path.string());
    // On any failure the temporary file is removed and the target keeps its old content.
    if (!done.ok()) {
        ::unlink(tmp.c_str());
        return done;
    }
    // Make the rename itself durable.
    if (Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.valid()) ::fsync(dfd.get());
    // A failed folder sync is ignored: the new content is already in place.
    return {};
}

Result<void> append_to_file(const std::filesystem::path& path, std::string_view line) {
    // Creates the file with mode 0600 when it is missing. Unlike atomic_write_file, there is no
    // lock and no fsync.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) return failed(kCannotOpen, path.string());
    if (auto w = write_all(fd.get(), line); !w.ok()) return fail(file_failure(kCannotWrite, path.string(), w.error()));
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return failed(kCannotOpen, path.string());
    struct stat st {};
    // A folder, device or pipe is refused before any read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return failed(kNotAFile, path.string(), EISDIR);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(kCannotRead, path.string());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace kf
