#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace kf::testing {

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Looks at least once, and once more at the end: a loaded machine may not get back to the
    // loop until the limit has passed.
    for (;;) {
        const bool last = std::chrono::steady_clock::now() >= end;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (last) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void end_child(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    if (wait_exit(pid, grace)) return;
    ::kill(pid, SIGKILL);
    wait_exit(pid, grace);
}

}  // namespace kf::testing
