// Child processes on Linux. Each program runs under a small watcher process of its own: the
// watcher is a child subreaper, so every descendant of the program that loses its parent
// (also one that called setsid to leave the program's group and session) becomes the
// watcher's child instead of escaping to init. The program runs in a fresh process group;
// when it ends by itself, its group is ended with it. On a time-out, a cancel, the
// program's orderly exit or this program's death (its end of the command socket closes),
// the watcher kills every descendant, walking down from its own children, tells the runner
// once none of them can run any more, and reaps them until it has no child left. Two reader
// threads drain the program's output meanwhile.
#include "common/linux/posix_io.h"
#include "platform/process.h"
#include "platform/output_readers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <thread>

extern char** environ;

namespace kf::platform {

namespace {

using Clock = std::chrono::steady_clock;

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
}

// The command socket of every watcher running right now, for kill_all_child_processes().
// Never destroyed: the program's end may still need them while exit() runs static destructors.
std::mutex& live_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::set<int>& live_watchers() {
    static auto* s = new std::set<int>;
    return *s;
}

// Asks a watcher to end its program and every descendant. Never raises SIGPIPE when the
// watcher has already gone.
void tell_watcher_to_end(int command_fd) {
    if (command_fd < 0) return;
    char c = 'k';
    [[maybe_unused]] ssize_t n = ::send(command_fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    std::size_t headroom = 0;
    std::string bytes;  // the kept bytes
    bool cut = false;

    // Each read lands in a small buffer of the thread's own that stays in the cache, and is
    // appended from there: growing the result by resizing would first fill every new page
    // with zeros, which costs as much as the read itself.
    static constexpr std::size_t kChunk = 128 * 1024;

    // Reads what is there; false at the pipe's end or on a read error.
    bool read_available(char* chunk, std::size_t budget) {
        std::size_t taken = 0;
        while (taken < budget) {
            ssize_t got;
            std::size_t asked;
            if (bytes.size() < limit) {
                asked = std::min(kChunk, limit - bytes.size());
                got = ::read(fd, chunk, asked);
                if (got > 0) {
                    // Room for everything the result may ever hold, made once: only address
                    // space until pages are written, and the buffer never moves as it fills.
                    if (bytes.capacity() < limit + headroom) bytes.reserve(limit + headroom);
                    bytes.append(chunk, static_cast<std::size_t>(got));
                }
            } else {
                // Past the limit the rest is only drained: moved to the null device inside the
                // kernel, never copied here.
                asked = 1 << 20;
                got = discard_fd() >= 0
                          ? ::splice(fd, nullptr, discard_fd(), nullptr, asked, SPLICE_F_NONBLOCK | SPLICE_F_MOVE)
                          : -1;
                if (got < 0 && (discard_fd() < 0 || errno == EINVAL)) {
                    asked = kChunk;
                    got = ::read(fd, chunk, asked);
                }
                if (got > 0) cut = true;
            }
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN;
            }
            if (got == 0) return false;  // every writer has closed: the stream's end
            taken += static_cast<std::size_t>(got);
            // A pipe hands over all it holds: a short read emptied it, and asking again would
            // only hear EAGAIN. Wait for more in poll.
            if (static_cast<std::size_t>(got) < asked) return true;
        }
        return true;
    }

    static int discard_fd() {
        static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return fd;
    }

    void run() {
        // On the reader thread's stack, which the C library keeps for the next thread.
        alignas(64) char chunk[kChunk];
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
                read_available(chunk, 1u << 20);
                return;
            }
            if (fds[0].revents && !read_available(chunk, SIZE_MAX)) return;
        }
    }
};

// ---- the watcher ---------------------------------------------------------------------
// The watcher shares this program's memory (it is made with CLONE_VM, like the child of
// posix_spawn before its exec), so starting it copies nothing and this program's pages are
// not turned copy-on-write for as long as the program runs. It therefore makes its system
// calls directly: no C library call that could write errno (which would be the calling
// thread's), allocate or take a lock, and no sanitizer bookkeeping.

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kWatcherSharesMemory = true;
#define KF_WATCHER __attribute__((no_sanitize("address", "undefined"))) __attribute__((noinline))
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
#if defined(__x86_64__)
    long ret;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return ret;
#else
    register long x8 asm("x8") = n;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    register long x5 asm("x5") = f;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
#endif
}
#else
// Elsewhere the watcher is an ordinary forked child with memory of its own.
constexpr bool kWatcherSharesMemory = false;
#define KF_WATCHER __attribute__((noinline))
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    long r = ::syscall(n, a, b, c, d, e, f);
    return r < 0 ? -errno : r;
}
#endif

// What the watcher tells the runner: first whether the program started (value: 0 or the
// errno of the failed start), then how it ended (value: its wait status).
struct WatcherReport {
    int kind;  // kStarted or kEnded
    int value;
};
constexpr int kStarted = 1;
constexpr int kEnded = 2;

struct WatcherPlan {
    const char* path = nullptr;  // the resolved program
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;  // nullptr: stay
    int out_fd = -1;                    // the program's standard output (-1: the null device)
    int err_fd = -1;
    int command_fd = -1;  // readable or closed: end everything
    int report_fd = -1;
    bool die_with_parent = false;  // the program gets SIGKILL when the watcher dies
};

KF_WATCHER void close_range_from(unsigned first, unsigned last) {
    if (first <= last) sys(SYS_close_range, first, last, 0);
}

// Closes every descriptor from 3 on except those in `keep` (unsorted, -1 entries ignored).
KF_WATCHER void close_all_but(int* keep, int n) {
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && keep[j] < keep[j - 1]; --j) {
            int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    unsigned from = 3;
    for (int i = 0; i < n; ++i) {
        if (keep[i] < static_cast<int>(from)) continue;
        close_range_from(from, static_cast<unsigned>(keep[i]) - 1);
        from = static_cast<unsigned>(keep[i]) + 1;
    }
    close_range_from(from, ~0u);
}

KF_WATCHER void write_report(int fd, int kind, int value) {
    WatcherReport r{kind, value};
    while (sys(SYS_write, fd, reinterpret_cast<long>(&r), sizeof r) == -EINTR) {
    }
}

// The kernel's own sigaction record (a restorer is needed only for handlers, never set here).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

KF_WATCHER void set_signal(int sig, void (*handler)(int)) {
    KernelSigaction act{handler, 0, nullptr, 0};
    sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&act), 0, sizeof act.mask);
}

KF_WATCHER void reset_signals() {
    for (int sig = 1; sig < NSIG; ++sig) set_signal(sig, SIG_DFL);
    unsigned long none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
}

[[noreturn]] KF_WATCHER void exit_now(int code) {
    for (;;) sys(SYS_exit_group, code);
}

// The parent process id from /proc/<pid>/stat, or -1.
KF_WATCHER pid_t parent_of(const char* pid_text) {
    char path[64] = "/proc/";
    std::size_t at = 6;
    for (const char* c = pid_text; *c && at < 40; ++c) path[at++] = *c;
    const char tail[] = "/stat";
    for (char c : tail) path[at++] = c;
    long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    long n = sys(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf - 1);
    sys(SYS_close, fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    // "pid (name) state ppid ...": the name may hold anything, so look after its last ')'.
    char* close_paren = nullptr;
    for (char* c = buf; *c; ++c)
        if (*c == ')') close_paren = c;
    if (!close_paren || close_paren[1] != ' ' || !close_paren[2] || close_paren[3] != ' ') return -1;
    pid_t ppid = 0;
    for (char* c = close_paren + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
    return ppid;
}

// The number an entry of a /proc folder is named by (a process or a thread), or 0 for any
// other entry.
KF_WATCHER long entry_number(const char* name) {
    if (name[0] < '1' || name[0] > '9') return 0;
    long number = 0;
    for (const char* c = name; *c >= '0' && *c <= '9'; ++c) number = number * 10 + (*c - '0');
    return number;
}

// Calls `visit` with each entry of the /proc folder `path` that names a process or thread,
// listed with raw getdents64 (no C library call, no allocation, no lock). The callback runs
// in the watcher too, so it is a KF_WATCHER function. Nothing when the folder cannot be
// opened (its process is gone).
using ProcEntryVisit = void (*)(long number, const char* name, void* context);
KF_WATCHER void for_each_proc_entry(const char* path, ProcEntryVisit visit, void* context) {
    const long dir = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buf[8192];
    for (;;) {
        const long n = sys(SYS_getdents64, dir, reinterpret_cast<long>(buf), sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, char name[]
            const auto reclen = static_cast<unsigned short>(static_cast<unsigned char>(buf[off + 16]) |
                                                            (static_cast<unsigned char>(buf[off + 17]) << 8));
            const char* name = buf + off + 19;
            off += reclen;
            if (const long number = entry_number(name); number > 0) visit(number, name, context);
        }
    }
    sys(SYS_close, dir);
}

struct ChildKill {
    long me;
    int found;
};

KF_WATCHER void kill_if_my_child(long pid, const char* name, void* context) {
    auto& kill = *static_cast<ChildKill*>(context);
    if (parent_of(name) != kill.me) return;
    sys(SYS_kill, pid, SIGKILL);
    ++kill.found;
}

// Sends SIGKILL to every child of this process; returns how many were found.
KF_WATCHER int kill_my_children() {
    ChildKill kill{sys(SYS_getpid), 0};
    for_each_proc_entry("/proc", kill_if_my_child, &kill);
    return kill.found;
}

KF_WATCHER long wait_for(long pid, int* status, long options) {
    long r;
    while ((r = sys(SYS_wait4, pid, reinterpret_cast<long>(status), options, 0)) == -EINTR) {
    }
    return r;
}

// Ends the program's group, then every descendant: each one that dies hands its own
// children to this subreaper, so the next round finds them. One scan of /proc serves a
// whole round (a generation), and every child it killed is reaped before the next scan:
// the cost grows with the number of processes, not with its square. Returns the program's
// wait status (once it has been reaped).
KF_WATCHER int end_every_descendant(pid_t program, int status) {
    sys(SYS_kill, -program, SIGKILL);
    sys(SYS_kill, program, SIGKILL);
    for (;;) {
        const int killed = kill_my_children();
        // Wait for each child killed in this round; take whatever else has ended meanwhile
        // without waiting. A child that came here after the scan is found by the next one.
        for (int reaped = 0;;) {
            int st = 0;
            const long r = wait_for(-1, &st, reaped < killed ? 0 : WNOHANG);
            if (r < 0) return status;  // no child left
            if (r == 0) break;
            if (r == program) status = st;
            ++reaped;
        }
    }
}

// ---- ending a large tree fast ------------------------------------------------------------
// Sending SIGKILL is cheap; what makes ending thousands of processes slow is that every
// SIGKILL wakes its victim, which then runs its exit (tearing down its memory) ahead of the
// watcher: the watcher, having used its share of the processor, waits behind all of them
// for its next turn (and the rounds above wait for each generation to be reaped besides).
// So the watcher first puts each victim in the idle scheduling class (nice 19 where that is
// refused), which does not wake it and keeps it from ever taking the processor from the
// watcher, then kills it, and only then asks the kernel for its children: a process with
// SIGKILL pending can no longer fork or clone, so the tree cannot grow behind the walk. The
// cost is a few system calls per descendant and nothing per unrelated process. Once every
// descendant has been sent SIGKILL (none can run again), the runner is told; reaping the
// dying follows without it.

// The kernel's highest pid on 64-bit systems (PID_MAX_LIMIT); /proc/sys/kernel/pid_max is at most this.
constexpr long kPidLimit = 1L << 22;

// What the walk keeps, in memory the watcher maps for itself (it may not allocate): a bit
// for every pid it has seen, and the pids still to visit (each pid is listed once, so the
// list never holds more than kPidLimit).
struct TreeWalk {
    unsigned long* seen = nullptr;
    int* todo = nullptr;
    long todo_count = 0;
};
constexpr long kSeenBytes = kPidLimit / 8;
constexpr long kWalkBytes = kSeenBytes + kPidLimit * static_cast<long>(sizeof(int));

KF_WATCHER bool map_walk(TreeWalk& walk) {
    constexpr int kProt = PROT_READ | PROT_WRITE;
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    char* base;
    if constexpr (kWatcherSharesMemory) {
        const long p = sys(SYS_mmap, 0, kWalkBytes, kProt, kFlags, -1, 0);
        if (p < 0 && p > -4096) return false;
        base = std::bit_cast<char*>(p);
    } else {
        // A forked watcher has the C library to itself (and SYS_mmap differs between systems).
        void* m = ::mmap(nullptr, kWalkBytes, kProt, kFlags, -1, 0);
        if (m == MAP_FAILED) return false;
        base = static_cast<char*>(m);
    }
    walk.seen = reinterpret_cast<unsigned long*>(base);
    walk.todo = reinterpret_cast<int*>(base + kSeenBytes);
    return true;
}

KF_WATCHER void unmap_walk(TreeWalk& walk) {
    if (walk.seen) sys(SYS_munmap, reinterpret_cast<long>(walk.seen), kWalkBytes);
}

constexpr long kBitsPerWord = 8 * sizeof(unsigned long);

KF_WATCHER bool seen_before(TreeWalk& walk, long pid) {
    if (pid <= 0 || pid >= kPidLimit) return true;
    unsigned long& word = walk.seen[pid / kBitsPerWord];
    const unsigned long bit = 1UL << (pid % kBitsPerWord);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
}

KF_WATCHER void forget_seen(TreeWalk& walk, long pid) {
    if (pid > 0 && pid < kPidLimit) walk.seen[pid / kBitsPerWord] &= ~(1UL << (pid % kBitsPerWord));
}

// Appends the decimal digits of `n` at `at`; returns the new end.
KF_WATCHER char* put_number(char* at, long n) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

KF_WATCHER char* put_text(char* at, const char* text) {
    while (*text) *at++ = *text++;
    return at;
}

// Queues every child of thread `tid` of process `pid` that was not seen before.
KF_WATCHER void queue_children_of_thread(TreeWalk& walk, long pid, long tid) {
    char path[96];
    char* end = put_number(put_text(path, "/proc/"), pid);
    end = put_text(put_number(put_text(end, "/task/"), tid), "/children");
    *end = 0;
    const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // gone meanwhile: its children went to a reaper
    char buf[4096];
    long number = 0;
    bool in_number = false;
    for (;;) {
        const long n = sys(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf);
        if (n == -EINTR) continue;
        if (n <= 0) break;
        // "pid pid pid ": a number may be split between two reads.
        for (long i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                number = number * 10 + (buf[i] - '0');
                in_number = true;
            } else if (in_number) {
                if (!seen_before(walk, number)) walk.todo[walk.todo_count++] = static_cast<int>(number);
                number = 0;
                in_number = false;
            }
        }
    }
    if (in_number && !seen_before(walk, number)) walk.todo[walk.todo_count++] = static_cast<int>(number);
    sys(SYS_close, fd);
}

struct ThreadsOf {
    TreeWalk* walk;
    long pid;
};

KF_WATCHER void queue_children_of_listed_thread(long tid, const char*, void* context) {
    const auto& threads = *static_cast<ThreadsOf*>(context);
    queue_children_of_thread(*threads.walk, threads.pid, tid);
}

// Queues the children of every thread of `pid` (a child belongs to the thread that made it).
KF_WATCHER void queue_children(TreeWalk& walk, long pid) {
    char path[64];
    *put_text(put_number(put_text(path, "/proc/"), pid), "/task") = 0;
#ifdef SYS_newfstatat
    // The task folder links once to each thread besides "." and "..": one thread, the usual
    // case, needs no listing.
    struct stat st {};
    if (sys(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(&st), 0) == 0 &&
        st.st_nlink <= 3) {
        queue_children_of_thread(walk, pid, pid);
        return;
    }
#endif
    // Gone meanwhile: nothing is listed, its children went to a reaper.
    ThreadsOf threads{&walk, pid};
    for_each_proc_entry(path, queue_children_of_listed_thread, &threads);
}

// Lowest priority first, so the victim's wake-up and exit do not take the processor from the
// walk.
KF_WATCHER void kill_quietly(long pid) {
    struct sched_param none {};
    if (sys(SYS_sched_setscheduler, pid, SCHED_IDLE, reinterpret_cast<long>(&none)) != 0)
        sys(SYS_setpriority, PRIO_PROCESS, pid, 19);
    sys(SYS_kill, pid, SIGKILL);
}

// Whether this kernel keeps the children lists the walk reads (they need CONFIG_PROC_CHILDREN).
KF_WATCHER bool children_lists_exist(long me) {
    char path[96];
    *put_text(put_number(put_text(put_number(put_text(path, "/proc/"), me), "/task/"), me), "/children") = 0;
    const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    sys(SYS_close, fd);
    return true;
}

// Kills every child of the watcher's that was not seen before and, after each kill, queues
// its children; then looks at the watcher's own children again (orphans arrive there) until
// a look finds nobody new.
KF_WATCHER void kill_new_children_and_below(TreeWalk& walk, long me) {
    for (;;) {
        queue_children_of_thread(walk, me, me);
        if (walk.todo_count == 0) return;
        while (walk.todo_count > 0) {
            const long pid = walk.todo[--walk.todo_count];
            kill_quietly(pid);
            queue_children(walk, pid);
        }
    }
}

// Ends the program's group and every descendant fast. True once every descendant has been
// sent SIGKILL; false when this kernel keeps no children lists (nothing has been done then:
// the caller goes on with end_every_descendant).
KF_WATCHER bool kill_whole_tree(TreeWalk& walk, pid_t program) {
    const long me = sys(SYS_getpid);
    if (!children_lists_exist(me)) return false;
    kill_new_children_and_below(walk, me);
    // The walk found the program's whole group; one more call covers any member a changing
    // children list may have hidden.
    sys(SYS_kill, -program, SIGKILL);
    return true;
}

// The program's wait status for the runner once kill_whole_tree has sent SIGKILL: its own
// when it had already ended, else the SIGKILL that is ending it.
KF_WATCHER int status_after_kill(TreeWalk& walk, pid_t program) {
    int st = 0;
    if (wait_for(program, &st, WNOHANG) == program) {
        forget_seen(walk, program);
        return st;
    }
    return SIGKILL;  // the wait status of a process ended by SIGKILL
}

// After kill_whole_tree: reaps every child until none is left, then ends the watcher. A
// straggler that comes here without SIGKILL (the kernel's children lists are exact only for
// a tree that holds still) is killed with all below it. Touches nothing of the runner's,
// which may have returned.
[[noreturn]] KF_WATCHER void reap_the_dying(TreeWalk& walk) {
    const long me = sys(SYS_getpid);
    for (;;) {
        int st = 0;
        const long r = wait_for(-1, &st, WNOHANG);
        if (r < 0) break;  // no child left
        if (r > 0) {
            forget_seen(walk, r);  // the pid may be given out again
            continue;
        }
        kill_new_children_and_below(walk, me);
        struct timespec pause {
            0, 20 * 1000 * 1000
        };
        sys(SYS_nanosleep, reinterpret_cast<long>(&pause), 0);
    }
    unmap_walk(walk);
    exit_now(0);
}

// What the watcher and the program's process share until the exec.
struct ChildStart {
    const WatcherPlan* plan;
    long watcher;
    int error;  // set by the child when it cannot run the program
};

KF_WATCHER long open_null(int flags) { return sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), flags); }

// The program's own process. Like the child of posix_spawn it runs on a stack of its own in
// the shared memory, with the watcher stopped, until its exec: only direct system calls.
KF_WATCHER int program_child(void* arg) {
    auto& start = *static_cast<ChildStart*>(arg);
    const WatcherPlan& plan = *start.plan;
    sys(SYS_setpgid, 0, 0);
    reset_signals();
    // Should the watcher die with this program at once (a kill of the program's whole group),
    // nobody would be left to end the program: the kernel does it.
    if (plan.die_with_parent && (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0 || sys(SYS_getppid) != start.watcher)) {
        start.error = ESRCH;
        exit_now(127);
    }
    long fds[3] = {open_null(O_RDONLY), plan.out_fd >= 0 ? plan.out_fd : open_null(O_WRONLY),
                   plan.err_fd >= 0 ? plan.err_fd : open_null(O_WRONLY)};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] < 0) {
            start.error = static_cast<int>(-fds[target]);
            exit_now(127);
        }
        long r = fds[target] == target ? sys(SYS_fcntl, target, F_SETFD, 0) : sys(SYS_dup3, fds[target], target, 0);
        if (r < 0) {
            start.error = static_cast<int>(-r);
            exit_now(127);
        }
    }
    // Nothing but the three standard descriptors reaches the program.
    close_range_from(3, ~0u);
    if (plan.working_dir) {
        if (long r = sys(SYS_chdir, reinterpret_cast<long>(plan.working_dir)); r < 0) {
            start.error = static_cast<int>(-r);
            exit_now(127);
        }
    }
    long r = sys(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
                 reinterpret_cast<long>(plan.envp));
    start.error = r < 0 ? static_cast<int>(-r) : EIO;
    exit_now(127);
}

[[noreturn]] KF_WATCHER void run_watcher(const WatcherPlan& plan, char* child_stack) {
    // Orphans among the program's descendants come here, not to init.
    sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
    reset_signals();
    set_signal(SIGPIPE, SIG_IGN);  // a report to a runner that has gone must not end the watcher early
    int keep[] = {plan.out_fd, plan.err_fd, plan.command_fd, plan.report_fd};
    close_all_but(keep, 4);

    // The program's process shares memory with the watcher until its exec (CLONE_VFORK
    // holds the watcher until then), so nothing is copied and no page of this program is
    // left to fault on its next write.
    ChildStart start{&plan, sys(SYS_getpid), 0};
    const long program = ::clone(program_child, child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    if (program < 0) {
        write_report(plan.report_fd, kStarted, EAGAIN);
        exit_now(0);
    }
    if (start.error != 0) {
        int st;
        wait_for(program, &st, 0);
        write_report(plan.report_fd, kStarted, start.error);
        exit_now(0);
    }
    sys(SYS_setpgid, program, program);  // also here, so the group exists before anyone signals it
    if (plan.out_fd >= 0) sys(SYS_close, plan.out_fd);
    if (plan.err_fd >= 0) sys(SYS_close, plan.err_fd);
    write_report(plan.report_fd, kStarted, 0);

    const long pidfd = sys(SYS_pidfd_open, program, 0);
    for (;;) {
        siginfo_t info;
        for (std::size_t k = 0; k < sizeof info; ++k) reinterpret_cast<char*>(&info)[k] = 0;
        if (sys(SYS_waitid, P_PID, program, reinterpret_cast<long>(&info), WEXITED | WNOHANG | WNOWAIT, 0) == 0 &&
            info.si_pid == program) {
            // Ended by itself: its group goes with it. Kill it while the program is not yet
            // reaped, so the group's number cannot have been given to anyone else.
            sys(SYS_kill, -program, SIGKILL);
            int st = 0;
            wait_for(program, &st, 0);
            write_report(plan.report_fd, kEnded, st);
            exit_now(0);
        }
        pollfd fds[2] = {{plan.command_fd, POLLIN, 0}, {static_cast<int>(pidfd), POLLIN, 0}};
        struct timespec tick {
            0, 50 * 1000 * 1000
        };
        long n = sys(SYS_ppoll, reinterpret_cast<long>(fds), pidfd >= 0 ? 2 : 1,
                     pidfd >= 0 ? 0 : reinterpret_cast<long>(&tick), 0, 0);
        if (n > 0 && fds[0].revents) {
            // Told to end (or the runner is gone): the program and everything it started.
            // The runner hears as soon as none of them can run any more; the watcher reaps the
            // dying after that on its own.
            const int report_fd = plan.report_fd;
            TreeWalk walk;
            if (map_walk(walk)) {
                if (kill_whole_tree(walk, static_cast<pid_t>(program))) {
                    write_report(report_fd, kEnded, status_after_kill(walk, static_cast<pid_t>(program)));
                    reap_the_dying(walk);
                }
                unmap_walk(walk);
            }
            int st = end_every_descendant(static_cast<pid_t>(program), 0);
            write_report(plan.report_fd, kEnded, st);
            exit_now(0);
        }
    }
}

struct WatcherStart {
    const WatcherPlan* plan;
    char* child_stack;
};

KF_WATCHER int watcher_entry(void* arg) {
    auto* start = static_cast<WatcherStart*>(arg);
    run_watcher(*start->plan, start->child_stack);
}

// The stacks of the watcher and of the program's process before its exec.
class WatcherStack {
public:
    static constexpr std::size_t kChildSize = 64 * 1024;
    static constexpr std::size_t kSize = 256 * 1024 + kChildSize;
    WatcherStack() {
        void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p != MAP_FAILED) base_ = static_cast<char*>(p);
    }
    ~WatcherStack() {
        if (base_) ::munmap(base_, kSize);
    }
    WatcherStack(const WatcherStack&) = delete;
    WatcherStack& operator=(const WatcherStack&) = delete;
    bool ok() const { return base_ != nullptr; }
    char* watcher_top() const { return base_ + kSize; }
    char* child_top() const { return base_ + kChildSize; }

private:
    char* base_ = nullptr;
};

// Starts the watcher; its pid, or -1 with errno set. The plan and the stacks must outlive
// it (run_process reaps it before either goes).
pid_t start_watcher(WatcherPlan& plan, WatcherStack& stack, WatcherStart& start) {
    if (!stack.ok()) return -1;
    start = WatcherStart{&plan, stack.child_top()};
    if (kWatcherSharesMemory) return ::clone(watcher_entry, stack.watcher_top(), CLONE_VM | SIGCHLD, &start);
    pid_t pid = ::fork();
    if (pid == 0) run_watcher(plan, stack.child_top());
    return pid;
}

}  // namespace

struct ProcessControl::State {
    std::mutex mutex;
    bool cancelled = false;
    int watcher_fd = -1;  // the running program's watcher command socket, -1 when none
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
    tell_watcher_to_end(state_->watcher_fd);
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
    for (int fd : live_watchers()) tell_watcher_to_end(fd);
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

namespace {

// A run that failed for a system error: StartFailed or WaitFailed.
ProcessResult failed_with(ProcessResult::Status status, int err) {
    ProcessResult result;
    result.status = status;
    result.sys_errno = err;
    result.error_text = errno_text(err);
    return result;
}

ProcessResult ended_as(ProcessResult::Status status) {
    ProcessResult result;
    result.status = status;
    return result;
}

// The program's arguments and environment as execve wants them. Made before the watcher
// starts: the watcher may not allocate.
struct ExecVectors {
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    std::vector<std::string> arg_storage;
    std::vector<char*> argv;
};

ExecVectors exec_vectors(const ProcessSpec& spec) {
    ExecVectors v;
    // Environment: inherited, with each pair replacing a variable of its name.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        bool replaced = std::any_of(spec.env.begin(), spec.env.end(),
                                    [&](const auto& pair) { return pair.first == name; });
        if (!replaced) v.env_storage.emplace_back(entry);
    }
    for (const auto& [name, value] : spec.env) v.env_storage.push_back(std::string(name).append("=").append(value));
    v.envp.reserve(v.env_storage.size() + 1);
    for (auto& s : v.env_storage) v.envp.push_back(s.data());
    v.envp.push_back(nullptr);

    v.arg_storage.push_back(spec.program);
    v.arg_storage.insert(v.arg_storage.end(), spec.args.begin(), spec.args.end());
    v.argv.reserve(v.arg_storage.size() + 1);
    for (auto& s : v.arg_storage) v.argv.push_back(s.data());
    v.argv.push_back(nullptr);
    return v;
}

// What a captured stream's pipe may hold: the most an ordinary user may ask for by default
// (/proc/sys/fs/pipe-max-size).
constexpr int kPipeSize = 1024 * 1024;

// Every descriptor one run needs; all are closed when the run returns.
struct RunPipes {
    Fd out_read, out_write;           // the program's standard output, when captured
    Fd err_read, err_write;           // its standard error, when captured
    Fd stop_read, stop_write;         // readable once the readers must stop
    Fd report_read, report_write;     // the watcher's reports
    Fd command, command_for_watcher;  // a socket pair: a byte on ours, or its close, ends everything
};

// 0, or the errno of the call that failed.
int open_pipes(const ProcessSpec& spec, RunPipes& p) {
    const bool capture_out = spec.stdout_mode == StreamMode::Capture;
    const bool capture_err = spec.stderr_mode == StreamMode::Capture;
    if ((capture_out && !make_pipe(p.out_read, p.out_write)) || (capture_err && !make_pipe(p.err_read, p.err_write)) ||
        !make_pipe(p.stop_read, p.stop_write) || !make_pipe(p.report_read, p.report_write)) {
        return errno;
    }
    int command_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, command_pair) != 0) return errno;
    p.command = Fd(command_pair[0]);
    p.command_for_watcher = Fd(command_pair[1]);
    for (int fd : {p.out_read.get(), p.err_read.get()}) {
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        // A larger pipe lets a fast writer hand over more per wake-up of its reader, and wait
        // on a full pipe less often. Where the system refuses, the default pipe serves.
        ::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
    }
    return 0;
}

WatcherPlan watcher_plan(const ProcessSpec& spec, const std::string& path, ExecVectors& vectors, const RunPipes& p) {
    WatcherPlan plan;
    plan.path = path.c_str();
    plan.argv = vectors.argv.data();
    plan.envp = vectors.envp.data();
    plan.working_dir = spec.working_dir.empty() ? nullptr : spec.working_dir.c_str();
    plan.out_fd = p.out_write.get();
    plan.err_fd = p.err_write.get();
    plan.command_fd = p.command_for_watcher.get();
    plan.report_fd = p.report_write.get();
    plan.die_with_parent = spec.die_with_parent;
    return plan;
}

// One run's watcher as the runner sees it: recorded where cancel() and
// kill_all_child_processes() find its command socket for as long as it runs, and reaped
// before the run returns (it runs on a stack this object owns).
class RunningWatcher {
public:
    RunningWatcher(ProcessControl* control, const RunPipes& pipes)
        : control_(control), command_fd_(pipes.command.get()), report_fd_(pipes.report_read.get()) {}
    ~RunningWatcher() { forget_and_reap(); }
    RunningWatcher(const RunningWatcher&) = delete;
    RunningWatcher& operator=(const RunningWatcher&) = delete;

    enum class Start { Started, Cancelled, Failed };
    // Starts the watcher and records it under the control's lock, so a cancel cannot slip
    // between the start and the record. Failed: start_errno() says why.
    Start start(WatcherPlan& plan) {
        std::unique_lock<std::mutex> control_lock;
        if (control_) {
            control_lock = std::unique_lock(control_->state().mutex);
            if (control_->state().cancelled) return Start::Cancelled;
        }
        pid_ = start_watcher(plan, *stack_, start_);
        if (pid_ < 0) {
            start_errno_ = errno;
            return Start::Failed;
        }
        if (control_) control_->state().watcher_fd = command_fd_;
        std::lock_guard lock(live_mutex());
        live_watchers().insert(command_fd_);
        return Start::Started;
    }

    // The watcher's next report; false when it ended without one.
    bool read_report(WatcherReport& r) const {
        std::size_t have = 0;
        auto* bytes = reinterpret_cast<char*>(&r);
        while (have < sizeof r) {
            ssize_t n = ::read(report_fd_, bytes + have, sizeof r - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
        return true;
    }

    int start_errno() const { return start_errno_; }

    void tell_to_end() const { tell_watcher_to_end(command_fd_); }

    // Takes the watcher off the records and waits for it to go; later calls do nothing.
    void forget_and_reap() {
        if (pid_ <= 0) return;
        forget();
        reap(pid_);
        pid_ = -1;
    }

    // Takes the watcher off the records and leaves it to reap its program's dying
    // descendants (after its report that none of them can run any more): a thread waits for
    // it and then frees its stack. Later calls do nothing.
    void forget_and_reap_later() {
        if (pid_ <= 0) return;
        forget();
        try {
            std::thread([pid = pid_, stack = std::move(stack_)] { reap(pid); }).detach();
        } catch (const std::system_error&) {
            reap(pid_);  // no thread to spare: wait here
        }
        pid_ = -1;
    }

private:
    void forget() const {
        if (control_) {
            std::lock_guard lock(control_->state().mutex);
            control_->state().watcher_fd = -1;
        }
        std::lock_guard lock(live_mutex());
        live_watchers().erase(command_fd_);
    }

    static void reap(pid_t pid) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }

    ProcessControl* control_;
    int command_fd_;
    int report_fd_;
    pid_t pid_ = -1;
    int start_errno_ = 0;
    std::unique_ptr<WatcherStack> stack_ = std::make_unique<WatcherStack>();
    WatcherStart start_{};
};

// Why the runner stopped waiting.
enum class End { Exited, TimedOut, Cancelled };

// Waits for the watcher's report of the program's end (it arrives once the program has
// ended and its group is gone), the time limit or a cancel, whichever comes first.
End wait_for_end(const ProcessSpec& spec, int report_fd, ProcessControl* control) {
    const bool limited = spec.time_limit.count() > 0;
    const auto deadline = Clock::now() + spec.time_limit;
    const int wake_fd = control ? control->state().wake_read.get() : -1;
    for (;;) {
        if (control && control->cancelled()) return End::Cancelled;
        int timeout_ms = -1;
        if (limited) {
            auto now = Clock::now();
            if (now >= deadline) return End::TimedOut;
            timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        }
        pollfd fds[2] = {{report_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
        if (n > 0 && fds[0].revents) return End::Exited;
    }
}

// A wait status as an exit code: the program's own, or 128 + the signal that ended it.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

}  // namespace

ProcessResult run_process(const ProcessSpec& spec, ProcessControl* control) {
    if (control && control->cancelled()) return ended_as(ProcessResult::Status::Cancelled);

    auto resolved = find_program(spec.program);
    if (!resolved) return failed_with(ProcessResult::Status::StartFailed, ENOENT);

    ExecVectors vectors = exec_vectors(spec);
    RunPipes pipes;
    if (int err = open_pipes(spec, pipes)) return failed_with(ProcessResult::Status::StartFailed, err);
    WatcherPlan plan = watcher_plan(spec, *resolved, vectors, pipes);

    RunningWatcher watcher(control, pipes);
    switch (watcher.start(plan)) {
        case RunningWatcher::Start::Started: break;
        case RunningWatcher::Start::Cancelled: return ended_as(ProcessResult::Status::Cancelled);
        case RunningWatcher::Start::Failed:
            return failed_with(ProcessResult::Status::StartFailed, watcher.start_errno());
    }
    // The watcher and the program hold their own copies now; ours would keep the pipes from
    // ever ending.
    pipes.out_write.reset();
    pipes.err_write.reset();
    pipes.report_write.reset();
    pipes.command_for_watcher.reset();

    WatcherReport started{};
    if (!watcher.read_report(started) || started.kind != kStarted || started.value != 0) {
        watcher.forget_and_reap();
        return failed_with(ProcessResult::Status::StartFailed,
                           started.kind == kStarted && started.value ? started.value : EIO);
    }

    const bool capture_out = spec.stdout_mode == StreamMode::Capture;
    const bool capture_err = spec.stderr_mode == StreamMode::Capture;
    OutputReaders<Reader> readers(
        Reader{pipes.out_read.get(), pipes.stop_read.get(), spec.capture_limit, spec.capture_headroom, {}, false},
        capture_out,
        Reader{pipes.err_read.get(), pipes.stop_read.get(), spec.capture_limit, spec.capture_headroom, {}, false},
        capture_err, [stop_fd = pipes.stop_write.get()] {
            char c = 1;
            [[maybe_unused]] ssize_t n = ::write(stop_fd, &c, 1);
        });

    End end = wait_for_end(spec, pipes.report_read.get(), control);
    if (end != End::Exited) watcher.tell_to_end();
    WatcherReport ended{};
    const bool reported = watcher.read_report(ended) && ended.kind == kEnded;
    // Once told to end, the watcher reports when nothing it watches can run any more; the
    // dying may take a while to be gone, which the caller need not wait for.
    if (end != End::Exited && reported) {
        watcher.forget_and_reap_later();
    } else {
        watcher.forget_and_reap();
    }
    // A cancel ends the program, so it is often seen to end by itself right after it.
    if (end == End::Exited && control && control->cancelled()) end = End::Cancelled;

    if (end != End::Exited) {
        readers.stop();
        return ended_as(end == End::TimedOut ? ProcessResult::Status::TimedOut : ProcessResult::Status::Cancelled);
    }
    if (!reported) {
        // The watcher itself was ended from outside: the program's end is unknown.
        readers.stop();
        return failed_with(ProcessResult::Status::WaitFailed, ECHILD);
    }
    // The program has ended and its output is in the pipes.
    readers.wait_for_ends(spec.reader_grace);
    ProcessResult result;
    result.status = ProcessResult::Status::Exited;
    result.exit_code = exit_code_of(ended.value);
    readers.hand_over(result);
    return result;
}

}  // namespace kf::platform
