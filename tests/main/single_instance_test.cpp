// Where the lock and socket live when there is no runtime folder: the shared temp folder,
// unless what is there is not this user's private folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "main/single_instance.h"
#include "support/environment.h"

namespace kf::shell {
namespace {

namespace fs = std::filesystem;

using kf::testing::EnvGuard;

// Each case prepares what sits at the shared temp folder's instance path, then checks whether
// default_dir takes that path or falls back to a folder under XDG_CACHE_HOME.
TEST(InstanceFolder, SharedTempFolderUnlessSquattedOrOpen) {
    EnvGuard g1("XDG_RUNTIME_DIR"), g2("TMPDIR"), g3("XDG_CACHE_HOME");
    // The name default_dir is expected to use in the temp folder: the given name plus the real
    // user id, so uid 1000 gives "com.kelpford.test-1000".
    const std::string name = "com.kelpford.test-" + std::to_string(getuid());
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;  // the temp folder's instance path, before start
        bool fallback;
    } cases[] = {
        {"nothing there", [](const fs::path&) {}, false},
        {"own private folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::owner_all);
         },
         false},
        {"own folder others can enter",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::all);
         },
         true},
        {"a file",
         [](const fs::path& p) {
             FILE* f = fopen(p.c_str(), "w");
             fclose(f);
         },
         true},
        {"a link to a private folder",
         [](const fs::path& p) {
             fs::create_directory(p.string() + "-real");
             fs::permissions(p.string() + "-real", fs::perms::owner_all);
             // The target is private and owned, but the path itself is a link, and a link is not
             // accepted.
             fs::create_directory_symlink(p.string() + "-real", p);
         },
         true},
        {"another user's folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::owner_all);
             if (geteuid() == 0) {
                 // Changing the owner to another user needs root; the loop skips this case for
                 // everyone else.
                 ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
             }
         },
         true},
    };
    const fs::path root = fs::temp_directory_path() / ("kf-idir-" + std::to_string(getpid()));
    for (const auto& c : cases) {
        if (std::string(c.what) == "another user's folder" && geteuid() != 0) continue;
        // A fresh root for each case, so nothing one case made is seen by the next.
        fs::remove_all(root);
        fs::create_directories(root / "tmp");
        // With no runtime folder, default_dir looks at TMPDIR, which points into this case's root.
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        const fs::path shared = root / "tmp" / name;
        c.prepare(shared);
        auto dir = SingleInstance::default_dir("com.kelpford.test");
        ASSERT_TRUE(dir) << c.what;
        // The fallback is "<XDG_CACHE_HOME>/<name>/instance".
        const fs::path want = c.fallback ? root / "cache" / "com.kelpford.test" / "instance" : shared;
        EXPECT_EQ(*dir, want.string()) << c.what;
        struct stat st {};
        // lstat, not stat, so a returned path that is a link fails the directory check.
        ASSERT_EQ(lstat(dir->c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
        // Whichever path is chosen, it ends up a directory with mode 0700 owned by this user.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
        EXPECT_EQ(st.st_uid, getuid()) << c.what;
        // The same answer on the next start, so two starts find each other.
        EXPECT_EQ(SingleInstance::default_dir("com.kelpford.test"), dir) << c.what;
        // Removed again so the temp folder holds nothing after the last case.
        fs::remove_all(root);
    }
}

}  // namespace
}  // namespace kf::shell
