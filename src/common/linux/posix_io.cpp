#include "common/linux/posix_io.h"

#include <unistd.h>

#include <system_error>

namespace kf {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text());
        }
        // A write that takes nothing would loop for ever; no descriptor does that for a
        // regular file or pipe, so take it as the device failing.
        if (n == 0) return fail(errno_text(EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace kf
