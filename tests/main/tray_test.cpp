/*
 * Checks the tray menu: the items and labels tray_menu_spec builds, the version text tray_menu_for
 * takes from the identity, what toggle_autostart reports, and which callback on_tray_menu_event
 * calls for each item id. MainWindowShell records show requests as they happen, and FakeSwitch
 * scripts failing state queries and ignored writes, so each outcome can be set up per case.
 */
#include <gtest/gtest.h>

#include "main/tray.h"

namespace kf::shell {
namespace {

// Hands each main-window request to `on_show_main` at once (the real shell queues it).
class MainWindowShell : public platform::Shell {
public:
    // Must be set before any show_main_window call; an empty std::function throws when called.
    std::function<void(const std::optional<std::string>&)> on_show_main;
    void emit_event(const std::string&, const std::string&, const json&) override {}
    void set_tray_tooltip(const std::string&) override {}
    void set_tray_item(const std::string&, const std::string&, std::optional<bool>, std::optional<bool>) override {}
    void show_main_window(const std::optional<std::string>& page) override { on_show_main(page); }
    void open_window(const std::string&) override {}
};

class FakeSwitch : public platform::Autostart {
public:
    bool on = false;
    // Only state() uses this count; is_enabled always answers with on.
    int failing_queries = 0;  // the next this many questions fail
    bool ignore_writes = false;
    // With ignore_writes the state stays as it was and the call reports failure.
    bool enable() override {
        if (!ignore_writes) on = true;
        return !ignore_writes;
    }
    bool disable() override {
        if (!ignore_writes) on = false;
        return !ignore_writes;
    }
    bool is_enabled() override { return on; }
    // Each failing query uses up one of failing_queries, so with 2 the first two calls return
    // nullopt and the third returns on.
    std::optional<bool> state() override {
        if (failing_queries > 0) {
            --failing_queries;
            return std::nullopt;
        }
        return on;
    }
};

TEST(TrayMenu, ItemsInOrderWithTheirStates) {
    auto spec = tray_menu_spec("1.2.0");
    std::vector<std::string> ids;
    for (auto& s : spec) ids.push_back(s.id);
    // The empty ids sit between groups of items.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"open", "room", "approvals", "", "notes", "meetings", "", "helper_status",
                                        "helper", "helper_pause", "", "autostart", "updates", "version", "", "quit"}));
    auto find = [&](const std::string& id) {
        for (auto& s : spec)
            if (s.id == id) return s;
        // A missing id yields a default item, so the text checks fail instead of reading past the
        // list.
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

TEST(TrayMenu, VersionItemNamesTheIdentitysVersion) {
    AppContext ctx;
    ctx.config.version = "1.2.0";
    // Differs from config.version on purpose: the item must show the identity's version.
    ctx.identity.version = *update::parse_semver("9.8.7-rc.1");
    std::string text;
    for (auto& s : tray_menu_for(ctx))
        if (s.id == "version") text = s.text;
    EXPECT_EQ(text, "Version 9.8.7-rc.1");
}

TEST(TrayMenu, AutostartToggleShowsWhatTheSwitchReports) {
    struct Case {
        const char* name;
        bool on;
        int failing_queries;
        bool ignore_writes;
        bool want_on;
        bool want_checked;
    } cases[] = {
        {"on is switched off", true, 0, false, false, false},
        {"off is switched on", false, 0, false, true, true},
        {"a switch that cannot be asked is switched on", true, 1, false, true, true},
        {"when the second question fails the mark shows the target", true, 2, false, true, true},
        {"a switch that ignores the change keeps its real state", true, 0, true, true, true},
    };
    // Going by the case names, a switch that starts on with one failing query ends on and checked,
    // so a query that fails leads to switching on. With two failures, the query after the write
    // fails too and the mark shows the target, true. When writes are ignored, the switch stays on
    // and the mark follows its real state.
    for (const auto& c : cases) {
        FakeSwitch sw;
        sw.on = c.on;
        sw.failing_queries = c.failing_queries;
        sw.ignore_writes = c.ignore_writes;
        // The return value is the check mark the item should show.
        EXPECT_EQ(toggle_autostart(sw), c.want_checked) << c.name;
        EXPECT_EQ(sw.on, c.want_on) << c.name;
    }
}

TEST(TrayMenu, ClicksGoToTheirTargets) {
    App app;
    std::vector<std::string> calls;
    auto shell = std::make_shared<MainWindowShell>();
    // value_or("") so a request with no page records "show:".
    shell->on_show_main = [&](const std::optional<std::string>& page) { calls.push_back("show:" + page.value_or("")); };
    app.services.shell = shell;
    app.toggle_notes_from_tray = [&] { calls.push_back("notes"); };
    app.open_helper_window = [&] { calls.push_back("helper"); };
    app.tray_pause_toggle = [&] { calls.push_back("pause"); };
    app.check_for_updates = [&](bool manual) { calls.push_back(manual ? "updates:manual" : "updates:auto"); };
    auto sw = std::make_shared<FakeSwitch>();
    app.services.autostart = sw;
    struct Case {
        const char* id;
        const char* call;  // nullptr: nothing happens
    } cases[] = {
        {"open", "show:"},         {"room", "show:team-room.html"},    {"approvals", "show:audit.html"},
        {"notes", "notes"},        {"meetings", "show:meetings.html"}, {"helper", "helper"},
        {"helper_pause", "pause"}, {"updates", "updates:manual"},      {"helper_status", nullptr},
        {"version", nullptr},      {"no_such_item", nullptr},
    };
    for (const auto& c : cases) {
        // Cleared for each id, so each case checks exactly one call or none.
        calls.clear();
        on_tray_menu_event(app, c.id);
        if (c.call) {
            EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.id;
        } else {
            EXPECT_TRUE(calls.empty()) << c.id;
        }
    }
    // Checked apart from the table: this click goes to the switch, not a recorded callback. The
    // switch starts off, so it ends on and nothing is recorded.
    on_tray_menu_event(app, "autostart");
    EXPECT_TRUE(sw->on);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace kf::shell
