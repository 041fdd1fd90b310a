// This program as Linux sees it.
#include "platform/program.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace kf::platform {

// Reads the link target's length from readlink rather than relying on a terminator, since readlink
// does not write one; a target longer than the buffer is cut short.
std::string own_program_path(const char* argv0) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    // Reached when readlink fails, falling back to argv0 or, when that is null, a fixed name.
    return argv0 ? argv0 : "kelpford";
}

long long current_process_id() { return static_cast<long long>(::getpid()); }

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

bool is_runnable_file(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// execv returns only when the replacement fails, and this function then simply returns.
void replace_program(const std::string& program, char** argv) { ::execv(program.c_str(), argv); }

namespace {
// The pointer stays valid because run_on_thread_with_stack joins the thread before its caller's
// function object can go away.
void* run_function(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

// The write end of the pipe the signal handler wakes the watcher through.
int g_end_pipe[2] = {-1, -1};
void on_end_signal(int) {
    const char c = 1;
    // The result is ignored: if the non-blocking pipe is full, a wake-up byte is already pending.
    [[maybe_unused]] ssize_t n = ::write(g_end_pipe[1], &c, 1);
}
}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    const bool made = pthread_create(&thread, &attr, run_function, const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
    // Joining blocks the caller until fn finishes; if creation failed, fn never runs and false is
    // returned.
    if (made) pthread_join(thread, nullptr);
    return made;
}

void on_end_request(std::function<void()> handler) {
    // The handler only wakes a watcher thread; the rest runs outside the signal's context.
    if (::pipe2(g_end_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_end_pipe[1], F_SETFL, O_NONBLOCK);  // a burst of signals never blocks the handler
    std::thread([fd = g_end_pipe[0], handler = std::move(handler)] {
        char c = 0;
        for (;;) {
            const ssize_t n = ::read(fd, &c, 1);
            // Each byte read runs the handler once; the loop ends on end-of-file or any error
            // other than EINTR.
            if (n == 1) handler();
            else if (n == 0 || errno != EINTR) return;
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by these signals resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace kf::platform
