/*
 * Checks that the app folders follow XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR when they hold
 * absolute paths, and fall back to HOME-based defaults and /tmp otherwise. It also checks that
 * ensure_private_dir creates nested folders with mode 0700 and succeeds again once they exist.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/known_folders.h"
#include "support/environment.h"

namespace kf {
namespace {

using kf::testing::EnvGuard;

TEST(KnownFolders, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
    EnvGuard home("HOME", "/home/ana");
    {
        EnvGuard c("XDG_CONFIG_HOME", "/cfg");
        EnvGuard d("XDG_DATA_HOME", "/data");
        EnvGuard t("TMPDIR", "/scratch");
        EXPECT_EQ(roaming_app_dir(), std::filesystem::path("/cfg/com.kelpford.desktop"));
        EXPECT_EQ(local_app_dir(), std::filesystem::path("/data/com.kelpford.desktop"));
        EXPECT_EQ(temp_dir(), std::filesystem::path("/scratch"));
    }
    // The three fallbacks each have a different cause: a relative path, no value and an empty
    // value.
    EnvGuard c("XDG_CONFIG_HOME", "relative/cfg");
    EnvGuard d("XDG_DATA_HOME", nullptr);
    EnvGuard t("TMPDIR", "");
    EXPECT_EQ(roaming_app_dir(), std::filesystem::path("/home/ana/.config/com.kelpford.desktop"));
    EXPECT_EQ(local_app_dir(), std::filesystem::path("/home/ana/.local/share/com.kelpford.desktop"));
    EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
}

TEST(KnownFolders, PrivateFoldersAreMadeWithOwnerOnlyAccess) {
    auto base = std::filesystem::temp_directory_path() / ("kf-kf-" + std::to_string(getpid()));
    // Clearing first forces ensure_private_dir to create both a and b rather than find them.
    std::filesystem::remove_all(base);
    auto dir = base / "a" / "b";
    ASSERT_TRUE(ensure_private_dir(dir));
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ensure_private_dir(dir));  // already there
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace kf
