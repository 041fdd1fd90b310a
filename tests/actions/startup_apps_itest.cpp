#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "actions/operations.h"
#include "actions/startup_apps.h"

namespace fs = std::filesystem;

namespace kf::actions {
namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct StartupTest : ::testing::Test {
    fs::path base, user, sys1, sys2;
    std::string saved_home, saved_dirs;
    bool had_home = false, had_dirs = false;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kf-startup-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        user = base / "config" / "autostart";
        sys1 = base / "xdg1" / "autostart";
        sys2 = base / "xdg2" / "autostart";
        for (const auto& d : {user, sys1, sys2}) fs::create_directories(d);
        const char* h = std::getenv("XDG_CONFIG_HOME");
        const char* d = std::getenv("XDG_CONFIG_DIRS");
        had_home = h;
        had_dirs = d;
        saved_home = h ? h : "";
        saved_dirs = d ? d : "";
        setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", ((base / "xdg1").string() + ":" + (base / "xdg2").string()).c_str(), 1);
    }
    void TearDown() override {
        if (had_home) setenv("XDG_CONFIG_HOME", saved_home.c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
        if (had_dirs) setenv("XDG_CONFIG_DIRS", saved_dirs.c_str(), 1);
        else unsetenv("XDG_CONFIG_DIRS");
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    static void entry(const fs::path& p, const std::string& extra, const std::string& exec = "app --tray") {
        std::ofstream(p) << "# made by hand\n[Desktop Entry]\nType=Application\nName=App\nExec=" << exec << "\n"
                         << extra << "\n[Desktop Action quit]\nHidden=true\nExec=app --quit\n";
    }
    json list() {
        auto r = startup_list(json::object(), platform::Services{});
        EXPECT_TRUE(r.ok());
        return r.value().data["items"];
    }
};

TEST_F(StartupTest, EmptyFolders) {
    auto r = startup_list(json::object(), platform::Services{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().message, "0 apps start with Linux (0 turned off).");
    EXPECT_EQ(r.value().data, (json{{"items", json::array()}}));
}

TEST_F(StartupTest, ListsUserEntriesThenSystemOnesTheUserDoesNotOverride) {
    entry(user / "chat.desktop", "");
    entry(user / "Backup.desktop", "Hidden=true");
    entry(user / "notes.txt", "");     // not an entry
    entry(sys1 / "chat.desktop", "");  // overridden by the user's
    entry(sys1 / "updater.desktop", "X-GNOME-Autostart-enabled=false");
    entry(sys2 / "updater.desktop", "");  // shadowed by the first system folder
    entry(sys2 / "agent.desktop", "", std::string(200, 'x'));
    auto r = startup_list(json::object(), platform::Services{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().message, "4 apps start with Linux (2 turned off).");
    const json& items = r.value().data["items"];
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], (json{{"name", "Backup.desktop"},
                              {"scope", "user"},
                              {"kind", "folder"},
                              {"enabled", false},
                              {"command", "app --tray"}}));
    EXPECT_EQ(items[1]["name"], "chat.desktop");
    EXPECT_EQ(items[1]["enabled"], true);  // the Hidden line of another group does not count
    EXPECT_EQ(items[2]["name"], "updater.desktop");
    EXPECT_EQ(items[2]["scope"], "all users");
    EXPECT_EQ(items[2]["enabled"], false);
    EXPECT_EQ(items[3]["name"], "agent.desktop");
    EXPECT_EQ(items[3]["command"], std::string(160, 'x'));
}

TEST_F(StartupTest, DisableAndEnableRewriteOnlyTheUsersEntry) {
    entry(user / "Chat.desktop", "X-GNOME-Autostart-enabled=true");
    auto off = startup_switch(json{{"name", "CHAT.desktop"}}, platform::Services{}, false);
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_EQ(off.value().message, "\"Chat.desktop\" no longer starts with Linux. It still works when opened.");
    EXPECT_EQ(off.value().data, (json{{"name", "Chat.desktop"}, {"enabled", false}}));
    EXPECT_EQ(list()[0]["enabled"], false);
    std::string text = slurp(user / "Chat.desktop");
    // Hidden=true goes into the entry's own group, ahead of the action group.
    ASSERT_NE(text.find("Hidden=true"), std::string::npos);
    EXPECT_LT(text.find("Hidden=true"), text.find("[Desktop Action quit]"));
    EXPECT_NE(text.find("X-GNOME-Autostart-enabled=false"), std::string::npos);
    EXPECT_NE(text.find("# made by hand"), std::string::npos);
    EXPECT_NE(text.find("Exec=app --quit"), std::string::npos);

    auto on = startup_switch(json{{"name", "chat.DESKTOP"}}, platform::Services{}, true);
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(on.value().message, "\"Chat.desktop\" will start with Linux again.");
    EXPECT_EQ(list()[0]["enabled"], true);
    text = slurp(user / "Chat.desktop");
    EXPECT_NE(text.find("Hidden=false"), std::string::npos);
    EXPECT_NE(text.find("[Desktop Action quit]\nHidden=true"), std::string::npos);  // other group untouched
}

TEST_F(StartupTest, ALinkedUserEntryIsReplacedNotItsTarget) {
    entry(base / "shared.desktop", "");
    fs::create_symlink(base / "shared.desktop", user / "shared.desktop");
    const std::string before = slurp(base / "shared.desktop");
    ASSERT_TRUE(startup_switch(json{{"name", "shared.desktop"}}, platform::Services{}, false).ok());
    EXPECT_EQ(slurp(base / "shared.desktop"), before);
    EXPECT_FALSE(fs::is_symlink(user / "shared.desktop"));
    EXPECT_EQ(list()[0]["enabled"], false);
}

TEST_F(StartupTest, RefusalsWriteNothing) {
    entry(sys1 / "updater.desktop", "");
    const std::string before = slurp(sys1 / "updater.desktop");
    struct Case {
        json args;
        const char* error;
    };
    const Case cases[] = {
        {json{{"name", "Updater.desktop"}},
         "\"Updater.desktop\" is set up for every user of this computer, which needs an administrator."},
        {json{{"name", "nothing.desktop"}}, "There is no startup app called \"nothing.desktop\" on this computer."},
        {json{{"name", "updater.deskto"}}, "There is no startup app called \"updater.deskto\" on this computer."},
        {json{{"name", 5}}, "name is missing"},
        {json::array({"updater.desktop"}), "name is missing"},
        {json(nullptr), "name is missing"},
    };
    for (const auto& c : cases) {
        auto r = startup_switch(c.args, platform::Services{}, false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error) << c.args.dump();
    }
    EXPECT_EQ(slurp(sys1 / "updater.desktop"), before);
    EXPECT_TRUE(fs::is_empty(user));
}

}  // namespace
}  // namespace kf::actions
