// The descriptor-based file system on the real disk, with openat2 and with the walk used
// where the kernel has none: what it opens, what it refuses, and what it removes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "actions/files/linux/posix_fs.h"
#include "actions/files/tasks.h"

namespace fsys = std::filesystem;
using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;

namespace {

void write(const fsys::path& p, const std::string& content) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

class Layer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kf-layer-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = fsys::canonical(tmpl);
        share = base / "Share";
        outside = base / "outside";
        write(share / "d" / "sub" / "f.txt", "f");
        write(share / "file.txt", "x");
        write(outside / "o.txt", "o");
        fsys::create_directory_symlink(outside, share / "out");
        fsys::create_directory_symlink(share / "d", share / "d_alias");
        fsys::create_directory_symlink("sub", share / "d" / "sub_alias");
        auto root = fs().open_root(share.string());
        ASSERT_TRUE(root.ok()) << root.error();
        handle = *root;
    }
    void TearDown() override { fsys::remove_all(base); }

    static FileSystem& fs() { return GetParam() ? *walking_file_system() : *system_file_system(); }

    fsys::path base, share, outside;
    DirRef handle;
};

TEST_P(Layer, OpensFoldersBeneathTheRootAndNoLinkAnywhere) {
    struct Case {
        std::vector<std::string> below;
        const char* lands;  // the folder opened, relative to the share; nothing when refused
    };
    const Case cases[] = {
        {{}, ""},
        {{"d"}, "d"},
        {{"d", "sub"}, "d/sub"},
        {{"out"}, nullptr},             // a link out, at the end
        {{"out", "x"}, nullptr},        // ... and in the middle
        {{"d_alias"}, nullptr},         // a link that stays inside is not followed either
        {{"d", "sub_alias"}, nullptr},  // nor a relative one
        {{"file.txt"}, nullptr},
        {{"missing"}, nullptr},
        {{".."}, nullptr},
        {{"d", ".."}, nullptr},
        {{"."}, nullptr},
        {{""}, nullptr},
        {{"d/sub"}, nullptr},  // one name per element, never a path
        {{"/tmp"}, nullptr},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& n : c.below) shown += "[" + n + "]";
        auto dir = fs().open_dir(*handle, c.below);
        if (!c.lands) {
            EXPECT_FALSE(dir.ok()) << shown << " opened " << ((dir.ok() && (*dir)->where()) ? *(*dir)->where() : "");
            continue;
        }
        ASSERT_TRUE(dir.ok()) << shown << ": " << dir.error();
        const auto expected = std::string(c.lands).empty() ? share : share / c.lands;
        EXPECT_EQ((*dir)->where(), expected.string()) << shown;
        auto attrs = fs().stat_at(**dir, "");
        ASSERT_TRUE(attrs.ok());
        EXPECT_EQ(id_of(*attrs), (*dir)->id()) << shown;
    }
}

TEST_P(Layer, TheRootIsOnlyTheFolderAtItsCanonicalPath) {
    // A link, or a path through a link, is not the canonical path of what it leads to.
    EXPECT_FALSE(fs().open_root((share / "out").string()).ok());
    EXPECT_FALSE(fs().open_root((share / "d_alias" / "sub").string()).ok());
    EXPECT_FALSE(fs().open_root((share / "file.txt").string()).ok());
    auto d = fs().open_root((share / "d").string());
    ASSERT_TRUE(d.ok()) << d.error();
    // A held folder stays the same folder when it is renamed; it is never re-found by name.
    fsys::rename(share / "d", share / "renamed");
    fsys::create_directory_symlink(outside, share / "d");
    auto sub = fs().open_dir(**d, {"sub"});
    ASSERT_TRUE(sub.ok()) << sub.error();
    EXPECT_EQ((*sub)->where(), (share / "renamed" / "sub").string());
    auto listing = fs().list(**d, 100);
    ASSERT_TRUE(listing.ok());
    for (const auto& e : listing->entries) EXPECT_NE(e->name, "o.txt");
}

TEST_P(Layer, ActsOnlyOnNamesInsideTheHeldFolder) {
    auto d = fs().open_dir(*handle, {"d"});
    ASSERT_TRUE(d.ok());
    for (const char* bad : {"", ".", "..", "sub/f.txt", "../file.txt"}) {
        if (*bad) {
            EXPECT_FALSE(fs().stat_at(**d, bad).ok()) << bad;
        }
        EXPECT_FALSE(fs().make_folder_at(**d, bad).ok()) << bad;
        EXPECT_FALSE(fs().rename_at(**d, bad, **d, "x").ok()) << bad;
        EXPECT_FALSE(fs().create_file_at(**d, bad).ok()) << bad;
        EXPECT_FALSE(fs().open_read_at(**d, bad).ok()) << bad;
    }
    EXPECT_FALSE(fsys::exists(share / "x"));
    EXPECT_FALSE(fsys::exists(share / "d" / "x"));
    // A link is opened as nothing but itself: not read through, and moved as a link.
    EXPECT_FALSE(fs().open_read_at(*handle, "out").ok());
    EXPECT_TRUE(fs().rename_at(*handle, "out", **d, "moved_link").ok());
    EXPECT_TRUE(fsys::is_symlink(share / "d" / "moved_link"));
    EXPECT_TRUE(fsys::exists(outside / "o.txt"));
}

TEST_P(Layer, RemovesOnlyTheEntryItMade) {
    auto made = fs().make_folder_at(*handle, "mine");
    ASSERT_TRUE(made.ok()) << made.error();
    auto file = fs().create_file_at(*handle, "mine.txt");
    ASSERT_TRUE(file.ok()) << file.error();
    const EntryId file_id = (*file)->id();
    ASSERT_TRUE((*file)->finish().ok());
    // Someone replaces both with their own entries of the same names.
    fsys::rename(share / "mine", share / "was-mine");
    fsys::create_directory(share / "mine");
    fsys::rename(share / "mine.txt", share / "was-mine.txt");
    write(share / "mine.txt", "theirs");
    EXPECT_FALSE(fs().remove_empty_folder_at(*handle, "mine", *made).ok());
    EXPECT_FALSE(fs().remove_file_at(*handle, "mine.txt", file_id).ok());
    EXPECT_TRUE(fsys::exists(share / "mine"));
    EXPECT_TRUE(fsys::exists(share / "mine.txt"));
    // Ours, under their new names, are ours still.
    EXPECT_TRUE(fs().remove_empty_folder_at(*handle, "was-mine", *made).ok());
    EXPECT_TRUE(fs().remove_file_at(*handle, "was-mine.txt", file_id).ok());
    EXPECT_FALSE(fsys::exists(share / "was-mine"));
    EXPECT_FALSE(fsys::exists(share / "was-mine.txt"));
}

TEST_P(Layer, CopyCountsTheBytesItWrites) {
    write(share / "ten.txt", "0123456789");
    auto copied = fs().copy_file_at(*handle, "ten.txt", *handle, "exact.txt", 10);
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(copied->bytes, 10u);
    EXPECT_EQ(fsys::file_size(share / "exact.txt"), 10u);
    auto over = fs().copy_file_at(*handle, "ten.txt", *handle, "over.txt", 9);
    EXPECT_EQ(over.error(), kCopyOverLimit);
    EXPECT_EQ(over.kind(), kf::FailKind::OverLimit);
    EXPECT_FALSE(fsys::exists(share / "over.txt"));
}

// A file that grows once the copy has opened it: the copy stops at the limit it was given
// and leaves nothing behind, where it used to write whatever the file had grown to.
// The file grows from another thread as soon as it is opened; on a busy machine that thread
// may run only after the copy has read to the old end, and then the copy rightly holds the old
// size: such a try says nothing and is made again.
TEST_P(Layer, AFileGrowingDuringTheCopyCannotPassTheLimit) {
    constexpr std::uint64_t kStart = 64ULL << 20, kLimit = 96ULL << 20, kGrown = 1ULL << 30;
    fsys::create_directories(share / "To");
    const auto key = folder_key(share.string());
    FileTaskEnv env;
    env.fs = &fs();
    env.home = "/nonexistent-home";
    env.copy_byte_limit = kLimit;
    constexpr int kTries = 20;
    int tries = 0;
    for (; tries < kTries; ++tries) {
        {
            std::ofstream(share / "growing.bin").close();
            fsys::resize_file(share / "growing.bin", kStart);  // sparse: costs no disk to make
        }
        // Opened before the watch, so that only the copy's open wakes the grower.
        const int grow_fd = ::open((share / "growing.bin").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(grow_fd, 0);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, (share / "growing.bin").c_str(), IN_OPEN), 0);
        std::thread grower([&] {
            struct pollfd p {
                watch, POLLIN, 0
            };
            char events[4096];
            if (::poll(&p, 1, 60000) == 1 && ::read(watch, events, sizeof events) > 0)
                static_cast<void>(::ftruncate(grow_fd, static_cast<off_t>(kGrown)));
        });
        auto r = run_file_action_in(env, "files.copy", {{"folder", key}, {"from", "growing.bin"}, {"to_dir", "To"}},
                                    {Folder{key, share.string(), "Share"}});
        grower.join();
        ::close(grow_fd);
        ::close(watch);
        EXPECT_EQ(fsys::file_size(share / "growing.bin"), kGrown);
        std::error_code ec;
        if (r.ok() && fsys::file_size(share / "To" / "growing.bin", ec) == kStart) {
            fsys::remove_all(share / "To");  // the copy ended before the file grew
            fsys::create_directories(share / "To");
            continue;
        }
        ASSERT_FALSE(r.ok()) << "the copy passed its limit: " << r.value().message;
        EXPECT_EQ(r.error(), "That is too much to copy at once (over 5,000 files or 2 GB).");
        EXPECT_TRUE(fsys::is_empty(share / "To"));
        break;
    }
    ASSERT_LT(tries, kTries) << "in every try the copy ended before the file grew";
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Layer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
