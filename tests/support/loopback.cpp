/*
 * Takes a loopback port from a fake service started, then stopped.
 */
#include "support/loopback.h"

#include "fake_service/fake_service.h"

namespace kf::testing {

int free_loopback_port() {
    FakeService gone;
    const int port = gone.port();
    gone.stop();
    return port;
}

}  // namespace kf::testing
