/*
 * Runs clean_temp_folder on a real file tree. Each TempTree test gets a fresh mkdtemp folder
 * holding a "tmp" root and a sibling "outside" folder, all removed in TearDown. Ages are set with
 * utimensat, and clean() moves the cut-off instead of the clock, so "two days later" is simulated
 * by shifting it. Further tests make removal fail through an injected remover, keep files open
 * from child processes, run the action against TMPDIR, and check the output text and size
 * formatting.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <string>

#include "actions/operations.h"
#include "actions/temp_cleanup.h"

namespace fs = std::filesystem;

namespace kf::actions {
namespace {

constexpr long long kHour = 3600;

struct timespec real_now() {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

struct TempTree : ::testing::Test {
    fs::path base;  // holds the temporary folder under test and an "outside" folder
    fs::path root;
    fs::path outside;

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the made folder's path.
        std::string tmpl = (fs::temp_directory_path() / "kf-temp-cleanup-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        root = base / "tmp";
        outside = base / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing in TearDown.
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    static void write(const fs::path& p, size_t size) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    }
    // Sets the modification time `secs` seconds from the real now (the change time becomes now).
    static void set_mtime(const fs::path& p, long long secs) {
        struct timespec t[2];
        // t[0] sets the access time to now; only t[1], the modification time, is shifted.
        // AT_SYMLINK_NOFOLLOW changes a link itself rather than its target.
        t[0] = real_now();
        t[1] = real_now();
        t[1].tv_sec += secs;
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
    // A clean-up run as if `shift` seconds had passed since now.
    TempCleanupCounts clean(long long shift, std::function<int(int, const char*)> remover = {}) {
        TempCleanupOptions o;
        o.root = root;
        o.cutoff = real_now();
        // Cut-off = now + shift - 48 h, and anything last modified or changed before it is old.
        // With shift 0 the cut-off is 48 hours ago, so a file written now is young. With shift 48
        // h + 2 s the cut-off is 2 s from now, so files just written are old.
        o.cutoff.tv_sec += shift - 48 * kHour;
        // The remover is passed through as given; tests that give none leave it empty.
        o.remove_file = std::move(remover);
        return clean_temp_folder(o);
    }
};

TEST_F(TempTree, AgesByTheLaterOfModificationAndChangeTime) {
    write(root / "unpacked.dll", 100);
    // The mtime lies 100 h back, but the change time is now, which is after the cut-off of 48 h
    // ago, so the file stays.
    set_mtime(root / "unpacked.dll", -100 * kHour);  // old mtime, but it arrived just now
    auto c = clean(0);
    EXPECT_EQ(c.files_removed, 0u);
    EXPECT_TRUE(fs::exists(root / "unpacked.dll"));
}

TEST_F(TempTree, RemovesFilesOlderThanTwoDaysAndKeepsNewerOnes) {
    write(root / "old.tmp", 1000);
    write(root / "sub" / "old2.tmp", 24);
    write(root / "recent.tmp", 7);
    // Two days and a little from now, the files just written are old, except one whose
    // modification time lies 47 hours before that moment.
    const long long shift = 48 * kHour + 2;
    // mtime = now + 2 s + 1 h, later than the cut-off of now + 2 s, so recent.tmp is kept. The two
    // removed files free 1000 + 24 = 1024 bytes.
    set_mtime(root / "recent.tmp", shift - 47 * kHour);
    auto c = clean(shift);
    EXPECT_EQ(c.files_removed, 2u);
    EXPECT_EQ(c.bytes_freed, 1024u);
    EXPECT_EQ(c.in_use, 0u);
    EXPECT_FALSE(fs::exists(root / "old.tmp"));
    EXPECT_FALSE(fs::exists(root / "sub"));  // emptied, and older than the cut-off itself
    EXPECT_TRUE(fs::exists(root / "recent.tmp"));
    EXPECT_TRUE(fs::exists(root));
}

// Twelve nested folders each hold one file, and only those of levels 1 to 8 are removed. The
// folder link, the file link and the FIFO stay. Nothing in "outside" is touched even though links
// point at it.
TEST_F(TempTree, StopsAtLevelEightAndNeverFollowsLinks) {
    fs::path deep = root;
    for (int level = 1; level <= 12; ++level) {
        deep /= "d" + std::to_string(level);
        write(deep / "f.tmp", 1);
    }
    write(outside / "precious.doc", 50);
    write(outside / "nested" / "precious2.doc", 50);
    fs::create_directory_symlink(outside, root / "link-dir");
    fs::create_symlink(outside / "precious.doc", root / "link-file");
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);

    // A cut-off 60 s from now makes every file just written old.
    auto c = clean(48 * kHour + 60);
    EXPECT_EQ(c.files_removed, 8u);  // the files of levels 1 to 8
    fs::path p = root;
    for (int level = 1; level <= 12; ++level) {
        p /= "d" + std::to_string(level);
        EXPECT_EQ(fs::exists(p / "f.tmp"), level > 8) << level;
    }
    EXPECT_TRUE(fs::exists(outside / "precious.doc"));
    EXPECT_TRUE(fs::exists(outside / "nested" / "precious2.doc"));
    EXPECT_TRUE(fs::is_symlink(root / "link-dir"));
    EXPECT_TRUE(fs::is_symlink(root / "link-file"));
    EXPECT_TRUE(fs::exists(root / "fifo"));
}

TEST_F(TempTree, RemovesOnlyOldEmptyFolders) {
    const long long shift = 48 * kHour + 60;
    fs::create_directories(root / "old-empty" / "inner");
    fs::create_directories(root / "fresh-empty");
    // Its mtime becomes now + 48 h, later than the cut-off of now + 60 s, so the empty folder is
    // young and stays. old-empty and its empty inner folder are both removed.
    set_mtime(root / "fresh-empty", shift - 60);  // made a minute before the clean-up
    write(root / "holds-recent" / "keep.tmp", 3);
    // keep.tmp is young, so it and its folder stay; a folder that still holds a file is not
    // removed.
    set_mtime(root / "holds-recent" / "keep.tmp", shift);
    auto c = clean(shift);
    EXPECT_EQ(c.files_removed, 0u);
    EXPECT_FALSE(fs::exists(root / "old-empty"));
    EXPECT_TRUE(fs::exists(root / "fresh-empty"));
    EXPECT_TRUE(fs::exists(root / "holds-recent" / "keep.tmp"));
}

TEST_F(TempTree, AFileThatCannotBeRemovedCountsAsInUse) {
    write(root / "busy.tmp", 10);
    write(root / "free.tmp", 20);
    // The remover fails with EBUSY for busy.tmp only. That file counts as in use and adds no
    // bytes, while free.tmp is removed and frees its 20 bytes.
    auto c = clean(48 * kHour + 60, [](int dirfd, const char* name) {
        if (std::string(name) == "busy.tmp") {
            errno = EBUSY;
            return -1;
        }
        return unlinkat(dirfd, name, 0);
    });
    EXPECT_EQ(c.files_removed, 1u);
    EXPECT_EQ(c.bytes_freed, 20u);
    EXPECT_EQ(c.in_use, 1u);
    EXPECT_TRUE(fs::exists(root / "busy.tmp"));
}

// A child process that opens the file (for reading, for writing, or maps it and closes the
// descriptor) and keeps it until killed.
struct Holder {
    pid_t pid = -1;
    Holder(const fs::path& file, const char* how) {
        const std::string script = std::string(how) + "; echo ready; exec sleep 30";
        int fds[2];
        // If pipe fails, pid stays -1, which the test asserts against.
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            setenv("F", file.c_str(), 1);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[8] = {};
        [[maybe_unused]] auto n = read(fds[0], buf, sizeof buf);  // the file is open once this arrives
        close(fds[0]);
    }
    // Kills and reaps the child, which closes whatever it held open.
    ~Holder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(TempTree, AFileARunningProgramHoldsOpenIsLeftAndCountedInUse) {
    const struct {
        const char* name;
        const char* how;
    } held[] = {
        {"read.tmp", "exec 3<\"$F\""},
        {"written.tmp", "exec 3>>\"$F\""},
    };
    std::vector<std::unique_ptr<Holder>> holders;
    for (const auto& h : held) {
        write(root / "d" / h.name, 10);
        holders.push_back(std::make_unique<Holder>(root / "d" / h.name, h.how));
        ASSERT_GT(holders.back()->pid, 0);
    }
    write(root / "d" / "closed.tmp", 20);
    {
        // Opened and closed again by a program that has ended: free to go.
        Holder once(root / "d" / "closed.tmp", "cat \"$F\" >/dev/null");
    }
    auto c = clean(48 * kHour + 60);
    EXPECT_EQ(c.in_use, 2u);
    EXPECT_EQ(c.files_removed, 1u);
    EXPECT_EQ(c.bytes_freed, 20u);
    for (const auto& h : held) EXPECT_TRUE(fs::exists(root / "d" / h.name)) << h.name;
    EXPECT_FALSE(fs::exists(root / "d" / "closed.tmp"));

    // The list read from /proc, used where the file system grants no leases, sees them too.
    auto open_files = temp_detail::files_open_by_this_user();
    for (const auto& h : held) {
        struct stat st {};
        ASSERT_EQ(::stat((root / "d" / h.name).c_str(), &st), 0);
        EXPECT_EQ(open_files.count({st.st_dev, st.st_ino}), 1u) << h.name;
    }

    // Once the programs have ended, the files go.
    holders.clear();
    auto after = clean(48 * kHour + 60);
    EXPECT_EQ(after.in_use, 0u);
    EXPECT_EQ(after.files_removed, 2u);
}

// TMPDIR points at the test root, and it is restored before any assertion, so a failure cannot
// leave it changed. The JSON array argument does not make the action fail. fresh.tmp is young
// against the action's own cut-off, so nothing is removed.
TEST_F(TempTree, TheActionCleansTheTemporaryFolderOfTheEnvironment) {
    write(root / "fresh.tmp", 5);
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", root.c_str(), 1);
    auto r = disk_temp_cleanup(json::array({1, 2}), platform::Services{});
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().message, "Cleared 0 temporary files (0 bytes). 0 were in use and were left alone.");
    EXPECT_EQ(r.value().data, (json{{"files_removed", 0}, {"bytes_freed", 0}, {"in_use_skipped", 0}}));
    EXPECT_TRUE(fs::exists(root / "fresh.tmp"));
}

TEST(TempCleanupOutputTest, MessageAndSizes) {
    auto out = temp_cleanup_output({3, 1536, 2});
    EXPECT_EQ(out.message, "Cleared 3 temporary files (1.5 KB). 2 were in use and were left alone.");
    EXPECT_EQ(out.data, (json{{"files_removed", 3}, {"bytes_freed", 1536}, {"in_use_skipped", 2}}));
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // Below 1024 the count prints as whole "bytes", even for 1. Above that the unit is picked
    // first, so 1048575 shows as "1024.0 KB". TB is the largest unit, which is why 2^60 shows as
    // "1048576.0 TB".
    const Case cases[] = {{0, "0 bytes"},
                          {1, "1 bytes"},
                          {1023, "1023 bytes"},
                          {1024, "1.0 KB"},
                          {1536, "1.5 KB"},
                          {1048575, "1024.0 KB"},
                          {1048576, "1.0 MB"},
                          {1099511627776ULL, "1.0 TB"},
                          {1ULL << 60, "1048576.0 TB"}};
    for (const auto& c : cases) EXPECT_EQ(temp_detail::size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace kf::actions
