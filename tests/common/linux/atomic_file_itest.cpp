/*
 * Tests atomic_write_file, append_to_file and read_file on real files in per-process temporary
 * folders. A replace leaves a single owner-only file holding the newest content. A write into a
 * missing folder fails with a message. A writer killed by SIGKILL part way through leaves the old
 * or the new content whole, and appends accumulate. Each test makes its folder with fresh_dir and
 * removes it at the end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "common/atomic_file.h"

namespace kf {
namespace {

namespace fs = std::filesystem;

// The test name and process id keep runs from colliding, and remove_all clears anything an earlier
// run left before the folder is created.
fs::path fresh_dir(const std::string& name) {
    auto d = fs::temp_directory_path() / ("kf-atomic-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

TEST(AtomicFile, ReplacesWholeAndCreatesPrivateFile) {
    auto dir = fresh_dir("basic");
    auto p = dir / "state.json";
    ASSERT_TRUE(atomic_write_file(p, "first"));
    ASSERT_TRUE(atomic_write_file(p, "second, longer"));
    auto got = read_file(p);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "second, longer");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Only the permission bits are compared: 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(AtomicFile, FailsCleanlyWhenTheFolderIsMissing) {
    auto written = atomic_write_file("/nonexistent-kf-folder/x.json", "data");
    EXPECT_FALSE(written.ok());
    EXPECT_FALSE(written.error().empty());
}

// A writer killed at any moment leaves either the old or the new content, never a mix.
TEST(AtomicFile, SurvivesAWriterKilledMidWrite) {
    auto dir = fresh_dir("crash");
    auto p = dir / "record.json";
    // 4 << 20 makes each content 4 MiB, so a write lasts long enough to be cut off part way.
    const std::string a(4 << 20, 'a');
    const std::string b(4 << 20, 'b');
    ASSERT_TRUE(atomic_write_file(p, a));
    // A fixed seed gives the same kill delays on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 6; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child alternates b, a, b and so on forever and never returns into the test
            // framework; only the SIGKILL ends it.
            for (int i = 0;; ++i) static_cast<void>(atomic_write_file(p, i % 2 ? a : b));
        }
        // A delay of 5 to 44 ms makes the kill land at varied points of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
        ::kill(child, SIGKILL);
        // Reaping the child first guarantees nothing is still writing while the file is read.
        int status = 0;
        ::waitpid(child, &status, 0);
        auto got = read_file(p);
        ASSERT_TRUE(got.ok()) << got.error();
        ASSERT_TRUE(*got == a || *got == b) << "torn file of " << got->size() << " bytes in round " << round;
    }
    fs::remove_all(dir);
}

TEST(AtomicFile, AppendAddsWholeLines) {
    auto dir = fresh_dir("append");
    auto p = dir / "log";
    ASSERT_TRUE(append_to_file(p, "one\n"));
    ASSERT_TRUE(append_to_file(p, "two\n"));
    auto got = read_file(p);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "one\ntwo\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kf
