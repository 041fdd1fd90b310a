/*
 * Tests the Fd descriptor owner and write_all using pipes. A moved Fd hands over its descriptor,
 * which is closed once when its last owner ends, and release gives it up without closing it.
 * write_all keeps going through short writes until every byte is out, and a failed write reports
 * errno_text of the system's error.
 */
#include "common/linux/posix_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace kf {
namespace {

// F_GETFD fails on a closed descriptor, so success means it is still open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(PosixIo, AnFdClosesItsDescriptorOnceWhereverItEnds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        Fd a(fds[0]);
        Fd b(std::move(a));
        EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): a moved-from Fd holds nothing, by design
        EXPECT_EQ(b.get(), fds[0]);
        EXPECT_TRUE(is_open(fds[0]));
    }
    EXPECT_FALSE(is_open(fds[0]));
    Fd w(fds[1]);
    const int raw = w.release();
    EXPECT_FALSE(w.valid());
    EXPECT_TRUE(is_open(raw));
    w.reset(raw);
    w.reset();
    EXPECT_FALSE(is_open(raw));
}

// More than a pipe holds at once: the write comes back short until the reader catches up.
TEST(PosixIo, WriteAllWritesEverythingThroughShortWrites) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd read_end(fds[0]), write_end(fds[1]);
    std::string data(1 << 20, 'x');
    // The first byte of each 4096-byte block gets a letter cycling through a to z, so a dropped or
    // reordered block changes the result.
    for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + (i / 4096) % 26);
    std::string got;
    std::thread reader([&] {
        char buf[7000];
        // 7000-byte reads do not line up with the writer's blocks; the loop ends when read returns
        // 0, which happens only after the write end closes.
        for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    auto written = write_all(write_end.get(), data);
    // Closing the write end lets the reader see end of file; without it join would wait forever.
    write_end.reset();
    reader.join();
    EXPECT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(got, data);
}

TEST(PosixIo, AFailedWriteSaysTheSystemsReason) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd read_end(fds[0]), write_end(fds[1]);
    // Writing to a pipe's read end fails with EBADF, the reason the expected text names.
    auto written = write_all(read_end.get(), "x");  // the read end takes no writes
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(written.error(), errno_text(EBADF));
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace kf
