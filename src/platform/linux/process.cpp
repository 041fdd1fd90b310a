// Child processes on Linux: posix_spawn into a fresh process group, two reader threads,
// a pidfd (or a short poll when the kernel has none) to see the child end, and a kill of
// the whole group on overrun or cancellation.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace kf::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
}

// Every process group being run right now, for kill_all_child_processes().
std::mutex& live_mutex() {
    static std::mutex m;
    return m;
}
std::set<pid_t>& live_groups() {
    static std::set<pid_t> s;
    return s;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads one pipe to its end, or until told to stop. Keeps at most `limit` bytes and drains
// the rest so the child never blocks on a full pipe.
struct Reader {
    int fd = -1;       // non-blocking read end
    int stop_fd = -1;  // readable once the reader must stop
    std::size_t limit = 0;
    std::string bytes;
    bool cut = false;

    // Reads what is there; false at the pipe's end or on a read error.
    bool read_available(std::size_t budget) {
        char buf[65536];
        std::size_t taken = 0;
        while (taken < budget) {
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN;
            }
            if (got == 0) return false;  // every writer has closed: the stream's end
            taken += static_cast<std::size_t>(got);
            std::size_t room = limit > bytes.size() ? limit - bytes.size() : 0;
            std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(got));
            bytes.append(buf, keep);
            if (keep < static_cast<std::size_t>(got)) cut = true;
        }
        return true;
    }

    void run() {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) {
                // Told to stop: take what is already waiting in the pipe (bounded, in case
                // someone is still writing), then leave.
                read_available(1u << 20);
                return;
            }
            if (fds[0].revents && !read_available(SIZE_MAX)) return;
        }
    }
};

// Lets the runner wait, with a bound, for the readers to reach the end of their pipes.
struct ReaderLatch {
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
    void arrive() {
        std::lock_guard lock(mutex);
        ++finished;
        cv.notify_all();
    }
    void wait_until(int count, Clock::time_point until) {
        std::unique_lock lock(mutex);
        cv.wait_until(lock, until, [&] { return finished >= count; });
    }
};

}  // namespace

struct ProcessControl::State {
    std::mutex mutex;
    bool cancelled = false;
    pid_t pgid = 0;  // the running child's group, 0 when none
    Fd wake_read, wake_write;
};

ProcessControl::ProcessControl() : state_(std::make_unique<State>()) {
    make_pipe(state_->wake_read, state_->wake_write);
    if (state_->wake_read.get() >= 0) ::fcntl(state_->wake_read.get(), F_SETFL, O_NONBLOCK);
}

ProcessControl::~ProcessControl() = default;

void ProcessControl::cancel() {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    if (state_->pgid > 0) ::kill(-state_->pgid, SIGKILL);
    if (state_->wake_write.get() >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(state_->wake_write.get(), &c, 1);
    }
}

bool ProcessControl::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void kill_all_child_processes() {
    std::lock_guard lock(live_mutex());
    for (pid_t g : live_groups()) ::kill(-g, SIGKILL);
}

std::optional<std::string> find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (program.front() != '/') return std::nullopt;  // never relative to the current folder
        return is_executable_file(program) ? std::optional(program) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Empty and relative entries would mean the current folder: skip them.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += program;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

ProcessResult run_process(const ProcessSpec& spec, ProcessControl* control) {
    ProcessResult result;
    auto fail_start = [&](int err) {
        result.status = ProcessResult::Status::StartFailed;
        result.sys_errno = err;
        result.error_text = errno_text(err);
        return result;
    };

    if (control && control->cancelled()) {
        result.status = ProcessResult::Status::Cancelled;
        return result;
    }

    auto resolved = find_program(spec.program);
    if (!resolved) return fail_start(ENOENT);

    // Environment: inherited, with each pair replacing a variable of its name.
    std::vector<std::string> env_storage;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        bool replaced = std::any_of(spec.env.begin(), spec.env.end(),
                                    [&](const auto& pair) { return pair.first == name; });
        if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& [name, value] : spec.env) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_storage;
    arg_storage.push_back(spec.program);
    arg_storage.insert(arg_storage.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    Fd out_read, out_write, err_read, err_write, stop_read, stop_write;
    bool capture_out = spec.stdout_mode == StreamMode::Capture;
    bool capture_err = spec.stderr_mode == StreamMode::Capture;
    if ((capture_out && !make_pipe(out_read, out_write)) || (capture_err && !make_pipe(err_read, err_write)) ||
        !make_pipe(stop_read, stop_write)) {
        return fail_start(errno);
    }
    for (int fd : {out_read.get(), err_read.get()})
        if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture_out)
        posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (capture_err)
        posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing but the three standard descriptors reaches the child, whatever other threads
    // of this program have open (and forgot to mark close-on-exec).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!spec.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc;
    {
        // Register under the control's lock so a cancel cannot slip between spawn and record.
        std::unique_lock<std::mutex> control_lock;
        if (control) {
            control_lock = std::unique_lock(control->state().mutex);
            if (control->state().cancelled) {
                posix_spawn_file_actions_destroy(&actions);
                posix_spawnattr_destroy(&attr);
                result.status = ProcessResult::Status::Cancelled;
                return result;
            }
        }
        rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
        if (rc == 0) {
            if (control) control->state().pgid = pid;
            std::lock_guard lock(live_mutex());
            live_groups().insert(pid);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail_start(rc);

    // The child holds its own copies now; ours would keep the pipes from ever ending.
    out_write.reset();
    err_write.reset();

    auto forget_group = [&] {
        if (control) {
            std::lock_guard lock(control->state().mutex);
            control->state().pgid = 0;
        }
        std::lock_guard lock(live_mutex());
        live_groups().erase(pid);
    };

    Reader out_reader{out_read.get(), stop_read.get(), spec.capture_limit, {}, false};
    Reader err_reader{err_read.get(), stop_read.get(), spec.capture_limit, {}, false};
    ReaderLatch latch;
    std::thread out_thread, err_thread;
    if (capture_out) out_thread = std::thread([&] {
        out_reader.run();
        latch.arrive();
    });
    if (capture_err) err_thread = std::thread([&] {
        err_reader.run();
        latch.arrive();
    });

    auto stop_readers = [&] {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_write.get(), &c, 1);
        if (out_thread.joinable()) out_thread.join();
        if (err_thread.joinable()) err_thread.join();
    };

    const auto start = Clock::now();
    const bool limited = spec.time_limit.count() > 0;
    const auto deadline = start + spec.time_limit;

    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    int wake_fd = control ? control->state().wake_read.get() : -1;

    enum class End { Exited, TimedOut, Cancelled, WaitFailed } end;
    int status = 0;
    int wait_errno = 0;
    for (;;) {
        // Look without reaping: the group stays ours (its id cannot be reused) until it has
        // been taken off the lists that cancel() and kill_all_child_processes() use.
        siginfo_t info{};
        int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && info.si_pid == pid) {
            end = End::Exited;
            break;
        }
        if (w < 0 && errno != EINTR) {
            wait_errno = errno;
            end = End::WaitFailed;
            break;
        }
        if (control && control->cancelled()) {
            end = End::Cancelled;
            break;
        }
        auto now = Clock::now();
        if (limited && now >= deadline) {
            end = End::TimedOut;
            break;
        }
        // Sleep until the child ends, the deadline, or a cancel; without a pidfd, look
        // again every 50 ms.
        int timeout_ms = pidfd.get() >= 0 ? -1 : 50;
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeout_ms = timeout_ms < 0 ? static_cast<int>(left) : std::min<int>(timeout_ms, static_cast<int>(left));
        }
        pollfd fds[2];
        nfds_t nfds = 0;
        if (pidfd.get() >= 0) fds[nfds++] = {pidfd.get(), POLLIN, 0};
        if (wake_fd >= 0) fds[nfds++] = {wake_fd, POLLIN, 0};
        ::poll(fds, nfds, timeout_ms);
    }

    // A cancel kills the group, so the child is often seen to end by itself right after it.
    if (end == End::Exited && control && control->cancelled()) end = End::Cancelled;

    if (end == End::TimedOut || end == End::Cancelled) {
        ::kill(-pid, SIGKILL);
        forget_group();
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        stop_readers();
        result.status = end == End::TimedOut ? ProcessResult::Status::TimedOut : ProcessResult::Status::Cancelled;
        return result;
    }
    if (end == End::WaitFailed) {
        ::kill(-pid, SIGKILL);
        forget_group();
        stop_readers();
        result.status = ProcessResult::Status::WaitFailed;
        result.sys_errno = wait_errno;
        result.error_text = errno_text(wait_errno);
        return result;
    }

    forget_group();
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            wait_errno = errno;
            stop_readers();
            result.status = ProcessResult::Status::WaitFailed;
            result.sys_errno = wait_errno;
            result.error_text = errno_text(wait_errno);
            return result;
        }
    }
    // The child has ended and its output is in the pipes. A grandchild that kept a pipe
    // open must not hold the call past the grace.
    latch.wait_until(int(capture_out) + int(capture_err), Clock::now() + spec.reader_grace);
    stop_readers();

    result.status = ProcessResult::Status::Exited;
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    result.out = std::move(out_reader.bytes);
    result.err = std::move(err_reader.bytes);
    result.out_cut = out_reader.cut;
    result.err_cut = err_reader.cut;
    return result;
}

}  // namespace kf::platform
