// The hand-over channel on Linux: a pipe whose writing end the new program inherits as a
// numbered descriptor. Through a start script that runs the program as a child, the
// descriptor reaches the program all the same, and the pipe reads as ended only once every
// process holding it has gone: a crash is seen at once, not after a wait.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "update/handover.h"

extern char** environ;

namespace kf::update {

namespace {
constexpr const char* kUpFdVariable = "KELPFORD_UP_FD";
constexpr int kChildUpFd = 3;  // the first descriptor after the standard three
int g_up_fd = -1;

// Milliseconds left until `end`, for poll.
int millis_until(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The status of the started process once it has ended, waiting at most until `end`.
std::optional<int> wait_status(pid_t pid, std::chrono::steady_clock::time_point end) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        ::usleep(20'000);
    }
}

void stop_all(pid_t pid) {
    ::kill(-pid, SIGKILL);  // its own session and process group: everything it started
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
}  // namespace

StartOutcome start_and_wait_until_up(const StartRequest& request) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return StartOutcome::CouldNotStart;
    // Well above the number the child gets, so that the move to it always clears close-on-exec.
    int writer = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    if (writer < 0) {
        ::close(fds[0]);
        return StartOutcome::CouldNotStart;
    }
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        bool replaced = entry.rfind(std::string(kUpFdVariable) + "=", 0) == 0;
        for (const auto& [k, v] : request.env)
            if (entry.rfind(k + "=", 0) == 0) replaced = true;
        if (!replaced) env_text.push_back(std::move(entry));
    }
    for (const auto& [k, v] : request.env) {
        std::string entry = k;
        entry += '=';
        entry += v;
        env_text.push_back(std::move(entry));
    }
    env_text.push_back(std::string(kUpFdVariable) + "=" + std::to_string(kChildUpFd));
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = request.program.string();
    std::vector<std::string> arg_text{program};
    arg_text.insert(arg_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    argv.reserve(arg_text.size() + 1);
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (request.own_session) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    } else {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer, kChildUpFd);
    // Nothing else of this program's goes along (its sockets, its lock files).
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildUpFd + 1);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(writer);
    if (rc != 0) {
        ::close(fds[0]);
        return StartOutcome::CouldNotStart;
    }

    const auto end = std::chrono::steady_clock::now() + request.wait;
    std::string said;
    bool ended = false;
    for (;;) {
        struct pollfd p {
            fds[0], POLLIN, 0
        };
        int n = ::poll(&p, 1, millis_until(end));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the wait ran out
        char buf[16];
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ended = true;  // every holder of the channel is gone
            break;
        }
        said.append(buf, static_cast<size_t>(got));
        if (said.find("up\n") != std::string::npos) break;
    }
    ::close(fds[0]);
    if (said.find("up\n") != std::string::npos) return StartOutcome::Up;
    if (!ended) {
        stop_all(pid);
        return StartOutcome::TimedOut;
    }
    // The channel is closed; the process itself ends a moment later (or has: a script
    // whose program ran as its child).
    auto status = wait_status(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!status) {
        stop_all(pid);
        return StartOutcome::EndedBeforeUp;
    }
    // 127 and 126 are a shell's "not found" and "cannot run": nothing started.
    if (WIFEXITED(*status) && (WEXITSTATUS(*status) == 127 || WEXITSTATUS(*status) == 126))
        return StartOutcome::CouldNotStart;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return StartOutcome::HandedOn;
    if (WIFSIGNALED(*status) &&
        (WTERMSIG(*status) == SIGTERM || WTERMSIG(*status) == SIGHUP || WTERMSIG(*status) == SIGINT))
        return StartOutcome::EndedOnRequest;
    return StartOutcome::EndedBeforeUp;
}

void take_up_channel() {
    const char* text = std::getenv(kUpFdVariable);
    if (!text) return;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    ::unsetenv(kUpFdVariable);
    if (end == text || *end != '\0' || fd < 3 || fd > 1024) return;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0) return;  // named, but not there
    ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    g_up_fd = static_cast<int>(fd);
}

void say_up() {
    if (g_up_fd < 0) return;
    // A starter that has gone meanwhile must not take this program with it (SIGPIPE).
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const char msg[] = "up\n";
    ssize_t n;
    do {
        n = ::write(g_up_fd, msg, sizeof msg - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE) {
        const struct timespec now {};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(g_up_fd);
    g_up_fd = -1;
}

}  // namespace kf::update
