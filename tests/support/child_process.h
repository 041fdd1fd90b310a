#pragma once
// Waiting for child processes a test started itself (POSIX).
#include <sys/types.h>

#include <chrono>
#include <optional>

namespace kf::testing {

// The child's exit code once it has ended (-1 when a signal ended it), or nothing when it is
// still running after `limit`. Reaps it.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// Asks the child to end (SIGTERM) and kills it when it has not ended after `grace`.
void end_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace kf::testing
