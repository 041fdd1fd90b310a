#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "common/atomic_file.h"
#include "platform/linux/autostart.h"

namespace kf::platform {
namespace {

TEST(XdgAutostartTest, OnOffAndTheRememberedChoice) {
    auto home = std::filesystem::temp_directory_path() / ("kf-autostart-" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    XdgAutostart sw("com.kelpford.desktop", "/opt/Kelp ford/bin/kelp\"ford");
    EXPECT_FALSE(sw.is_enabled());
    EXPECT_FALSE(sw.has_choice());
    ASSERT_TRUE(sw.enable());
    EXPECT_TRUE(sw.is_enabled());
    std::string entry;
    {
        auto read_back = read_file(home / "autostart" / "com.kelpford.desktop.desktop");
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        entry = std::move(*read_back);
    }
    EXPECT_NE(entry.find("Exec=\"/opt/Kelp ford/bin/kelp\\\"ford\" --hidden\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=com.kelpford.desktop\n"), std::string::npos) << entry;
    ASSERT_TRUE(sw.disable());
    EXPECT_FALSE(sw.is_enabled());
    EXPECT_TRUE(sw.has_choice());
    ASSERT_TRUE(sw.enable());
    EXPECT_TRUE(sw.is_enabled());
    std::filesystem::remove_all(home);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kf::platform
