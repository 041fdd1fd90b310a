/*
 * Exercises the Linux login-start switch, which writes a desktop entry under
 * $XDG_CONFIG_HOME/autostart. Each test points XDG_CONFIG_HOME at a per-process temporary folder,
 * clears that folder before and after, and unsets the variable at the end so later tests see the
 * usual location.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "common/atomic_file.h"
#include "platform/autostart.h"
#include "platform/linux/autostart.h"

namespace kf::platform {
namespace {

TEST(XdgAutostartTest, OnOffAndTheRememberedChoice) {
    auto home = std::filesystem::temp_directory_path() / ("kf-autostart-" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    // The launcher path holds a space and a double quote to test Exec quoting: the path is wrapped
    // in quotes, the inner quote is escaped with a backslash, and --hidden follows.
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
    // After disable the switch is off but has_choice is true, so a chosen off is told apart from
    // no choice at all.
    EXPECT_TRUE(sw.has_choice());
    ASSERT_TRUE(sw.enable());
    EXPECT_TRUE(sw.is_enabled());
    std::filesystem::remove_all(home);
    unsetenv("XDG_CONFIG_HOME");
}

// The shell reaches the switch only through the portable interface: made there, it is the
// XDG entry, and pointing it at a moved launcher rewrites the entry while keeping on or off.
TEST(XdgAutostartTest, ThePortableSwitchFollowsTheLauncherKeepingOnAndOff) {
    auto home = std::filesystem::temp_directory_path() / ("kf-autostart-portable-" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    const auto entry_path = home / "autostart" / "com.kelpford.desktop.desktop";
    std::shared_ptr<Autostart> sw = make_autostart("com.kelpford.desktop", "Kelpford", "/opt/old/kelpford");
    ASSERT_TRUE(sw);
    // With no entry written yet, point_at creates no file.
    sw->point_at("/opt/elsewhere/kelpford");  // nothing written yet: nothing to rewrite
    EXPECT_FALSE(std::filesystem::exists(entry_path));
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        ASSERT_TRUE(on ? sw->enable() : sw->disable());
        sw->point_at(on ? "/opt/new/kelpford" : "/opt/newer/kelpford");
        auto text = read_file(entry_path);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_NE(text->find(on ? "Exec=\"/opt/new/kelpford\" --hidden\n" : "Exec=\"/opt/newer/kelpford\" --hidden\n"),
                  std::string::npos)
            << *text;
        // state() still reports the last choice after the rewrite, so point_at keeps on or off as
        // it was.
        EXPECT_EQ(sw->state(), std::optional<bool>(on));
    }
    EXPECT_STREQ(autostart_label(), "Start at login");
    std::filesystem::remove_all(home);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kf::platform
