#pragma once
// Loopback addresses for tests.

namespace kf::testing {

// A port on 127.0.0.1 that nothing listens on right now: a fake service is started and
// stopped on it.
int free_loopback_port();

}  // namespace kf::testing
