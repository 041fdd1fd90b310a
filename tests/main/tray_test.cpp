#include <gtest/gtest.h>

#include "main/tray.h"

namespace kf::shell {
namespace {

class FakeSwitch : public platform::Autostart {
public:
    bool on = false;
    bool broken_query = false;
    bool ignore_writes = false;
    bool enable() override {
        if (!ignore_writes) on = true;
        return !ignore_writes;
    }
    bool disable() override {
        if (!ignore_writes) on = false;
        return !ignore_writes;
    }
    bool is_enabled() override { return broken_query ? false : on; }
};

TEST(TrayMenu, ItemsInOrderWithTheirStates) {
    auto spec = tray_menu_spec("1.2.0");
    std::vector<std::string> ids;
    for (auto& s : spec) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"open", "room", "approvals", "", "notes", "meetings", "", "helper_status",
                                             "helper", "helper_pause", "", "autostart", "updates", "version", "",
                                             "quit"}));
    auto find = [&](const std::string& id) {
        for (auto& s : spec)
            if (s.id == id) return s;
        return TrayItemSpec{};
    };
    EXPECT_EQ(find("notes").text, "Take notes...");
    EXPECT_EQ(find("helper_status").text, "Remote Helper: not set up");
    EXPECT_FALSE(find("helper_status").enabled);
    EXPECT_TRUE(find("helper_pause").check);
    EXPECT_FALSE(find("helper_pause").enabled);
    EXPECT_TRUE(find("autostart").check);
    EXPECT_EQ(find("version").text, "Version 1.2.0");
    EXPECT_FALSE(find("version").enabled);
    EXPECT_EQ(find("quit").text, "Quit");
}

TEST(TrayMenu, AutostartToggleShowsWhatTheSwitchReports) {
    FakeSwitch sw;
    sw.on = true;
    EXPECT_FALSE(toggle_autostart(sw));
    EXPECT_FALSE(sw.on);
    EXPECT_TRUE(toggle_autostart(sw));
    EXPECT_TRUE(sw.on);
    // A switch that cannot be asked is switched on.
    FakeSwitch broken;
    broken.broken_query = true;
    toggle_autostart(broken);
    EXPECT_TRUE(broken.on);
    // A switch that ignores the change keeps its real state on the check mark.
    FakeSwitch stuck;
    stuck.on = true;
    stuck.ignore_writes = true;
    EXPECT_TRUE(toggle_autostart(stuck));
}

}  // namespace
}  // namespace kf::shell
