#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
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

ForkedRun run_forked(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
    // Close-on-exec: a program the body starts must not hold the pipe open past the copy's end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"no pipe for the forked copy", std::nullopt};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {"the test program could not fork", std::nullopt};
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        int code = 0;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("the forked copy threw: ") + e.what();
            code = 1;
        }
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(3);
            done += static_cast<size_t>(n);
        }
        // No exit handlers: they belong to the test program, which goes on.
        ::_exit(code);
    }
    ::close(fds[1]);
    const auto end = std::chrono::steady_clock::now() + limit;
    ForkedRun run;
    bool open = true;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // the limit has passed
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) open = false;
        else run.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (open) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, std::chrono::seconds(30));
        run.text += "\n(the forked copy was still running when its time was up)";
        return run;
    }
    // Its output has ended, so it is ending: the wait is only for a loaded machine to get to it.
    run.exit_code = wait_exit(pid, std::chrono::seconds(60));
    if (!run.exit_code) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, std::chrono::seconds(30));
    }
    return run;
}

}  // namespace kf::testing

namespace kf::testing {

ForkedRun run_test_freshly(const std::string& test, const char* mark) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {"this test program cannot find itself", std::nullopt};
    // The test name comes from the test itself; the quoting only guards the program's path.
    const std::string cmd = std::string(mark) + "=1 '" + self.string() + "' --gtest_filter='" + test + "' 2>&1";
    FILE* child = ::popen(cmd.c_str(), "r");
    if (!child) return {"the test program could not be started again", std::nullopt};
    ForkedRun run;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) run.text.append(buf, n);
    const int status = ::pclose(child);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) run.exit_code = -1;
    return run;
}

bool library_mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) return true;
    }
    return false;
}

}  // namespace kf::testing
