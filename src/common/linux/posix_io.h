#pragma once
// The few POSIX descriptor habits every part needs, written once: a descriptor that closes
// itself, a write that finishes (short writes and signals happen on pipes and full disks)
// and the system's sentence for an error number.
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace kf {

// A descriptor closed when it goes out of scope; -1 holds none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it (to close it with a checked ::close).
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The system's sentence for an error number ("No such file or directory").
std::string errno_text(int err = errno);

// Writes all of `data`, going on after short writes and interrupted calls. The failure is
// errno_text of what stopped it.
Result<void> write_all(int fd, std::string_view data);

}  // namespace kf
