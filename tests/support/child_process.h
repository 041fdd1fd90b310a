#pragma once
// Waiting for child processes a test started itself (POSIX).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kf::testing {

// The child's exit code once it has ended (-1 when a signal ended it), or nothing when it is
// still running after `limit`. Reaps it.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// Asks the child to end (SIGTERM) and kills it when it has not ended after `grace`.
void end_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// What a forked copy of the test program gave back, and how it ended.
struct ForkedRun {
    std::string text;              // what the body returned, or why there is nothing
    std::optional<int> exit_code;  // as wait_exit; nothing when it was killed at the limit
};

// Runs `body` in a forked copy of this process and hands back the text it returns. For a
// step that leaves process-wide state no later test may meet (the program's end is for good):
// the copy ends with it. The copy is killed when it has not ended after `limit`.
ForkedRun run_forked(const std::function<std::string()>& body, std::chrono::milliseconds limit);

// Runs the test `test` ("Suite.Name") again in a new start of this test program, with the
// environment variable `mark` set to 1, and hands back its output and exit code. For a check
// of what a fresh process has loaded, which a fork would inherit from earlier tests.
ForkedRun run_test_freshly(const std::string& test, const char* mark);

// Whether this process has mapped a library whose file name starts with `name` ("libcurl").
bool library_mapped(const std::string& name);

}  // namespace kf::testing
