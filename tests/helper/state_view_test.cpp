/*
 * Tests how the Remote Helper's state is turned into a JSON view and pushed to the tray and the
 * helper window. The fixture holds a Helper and a FakeShell wired into platform::Services, so
 * every emit can be inspected through the shell. Fields are changed under helper.mu through set(),
 * while the paused switch is assigned on helper directly, and helper_state_view reads both. The
 * tests cover the view before and after connecting, how server reply members are copied, the tray
 * text rules, delivery through emit_helper_state and open_helper_window, and emits that overlap in
 * time or across threads.
 */
#include "helper/state_view.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "commands_fixture.h"
#include "helper/activity.h"

namespace kf::helper {
namespace {

using testing::FakeShell;

class StateViewTest : public ::testing::Test {
protected:
    // The helper gets a one-second client and no device. Putting the shared FakeShell into app
    // makes every emit through app land where the tests can read it.
    StateViewTest()
        : helper(HttpClient(HttpClient::Options{"Kelpford-Helper/1.2.0", std::chrono::seconds(1)}),
                 "http://127.0.0.1:1", std::nullopt) {
        app.shell = shell;
    }
    // A connected device with the fix and screen consents, one folder and an owner hint; the
    // expected views are written against these exact values.
    Saved record() {
        Saved s;
        s.device_id = 7;
        s.name = "Till 2";
        s.workspace = "Harbour Bakery";
        s.token = "dG9r";
        s.secret = "c2Vj";
        s.paused = false;
        s.consents.fix = true;
        s.consents.screen = true;
        s.folders.push_back({"f0123456789", "/home/sam/Invoices", "Invoices"});
        s.executed = {1, 2};
        s.owner_hint = "Sam";
        return s;
    }
    // Runs f while holding helper.mu, so edits do not race the emits in the threaded test below.
    void set(std::function<void(Helper&)> f) {
        std::lock_guard lock(helper.mu);
        f(helper);
    }

    Helper helper;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    platform::Services app;
};

// Without a device the view has exactly enrolled, pending_code and error. working, server and the
// live paused switch are left out even when set.
TEST_F(StateViewTest, NotConnectedHasExactlyThreeKeys) {
    EXPECT_EQ(helper_state_view(helper), (json{{"enrolled", false}, {"pending_code", nullptr}, {"error", nullptr}}));
    set([](Helper& h) {
        h.pending_code = "KP-ABCDE-FGHJK";
        h.error = "This computer was removed from Remote Helper. Nobody can work on it any more.";
        h.working = "ignored while not connected";
        h.server = json{{"stop", "paused_by_team"}};
    });
    helper.paused = true;
    EXPECT_EQ(helper_state_view(helper),
              (json{{"enrolled", false},
                    {"pending_code", "KP-ABCDE-FGHJK"},
                    {"error", "This computer was removed from Remote Helper. Nobody can work on it any more."}}));
}

// Before any server reply, stop and working are null, every list is an empty array and online is
// false. show_banner is true here and turns false once banner_dismissed is set.
TEST_F(StateViewTest, ConnectedBeforeAnyCheckIn) {
    set([&](Helper& h) { h.device = record(); });
    json expected = {
        {"enrolled", true},
        {"name", "Till 2"},
        {"workspace", "Harbour Bakery"},
        {"paused", false},
        {"consents", {{"fix", true}, {"tasks", false}, {"screen", true}, {"auto", false}, {"owner_approvals", false}}},
        {"owner_hint", "Sam"},
        {"show_banner", true},
        {"folders", json::array({{{"key", "f0123456789"}, {"path", "/home/sam/Invoices"}, {"label", "Invoices"}}})},
        {"working", nullptr},
        {"error", nullptr},
        {"stop", nullptr},
        {"waiting_for_you", json::array()},
        {"sessions_waiting_for_you", json::array()},
        {"open_visits", json::array()},
        {"guides", json::array()},
        {"online", false},
        {"log", json::array()},
    };
    json view = helper_state_view(helper);
    EXPECT_EQ(view, expected);
    EXPECT_EQ(view.size(), 17u);
}

// stop, waiting_for_you and guides are copied from the server object unchanged, whatever their
// type. A missing member gives null or an empty array, and a reply that is not an object counts as
// all members missing. online turns true as soon as any reply is stored, even an array or a
// string.
TEST_F(StateViewTest, ServerReplyShapes) {
    struct Case {
        const char* name;
        json server;
        json stop;
        json waiting;
        json guides;
        bool online;
    };
    const json items = json::array({{{"id", 9}, {"what", "Restart the printer"}, {"reason", "It jams"}}});
    const Case cases[] = {
        {"no reply yet", nullptr, nullptr, json::array(), json::array(), false},
        {"lists copied unchanged",
         {{"stop", "workspace_off"}, {"waiting_for_you", items}, {"guides", "odd"}},
         "workspace_off",
         items,
         "odd",
         true},
        {"members missing", json::object(), nullptr, json::array(), json::array(), true},
        {"stop of another type kept", {{"stop", 5}}, 5, json::array(), json::array(), true},
        {"reply not an object", json::array({1, 2}), nullptr, json::array(), json::array(), true},
        {"reply a string", "busy", nullptr, json::array(), json::array(), true},
    };
    for (const auto& c : cases) {
        set([&](Helper& h) {
            h.device = record();
            h.server = c.server;
        });
        json view = helper_state_view(helper);
        EXPECT_EQ(view["stop"], c.stop) << c.name;
        EXPECT_EQ(view["waiting_for_you"], c.waiting) << c.name;
        EXPECT_EQ(view["guides"], c.guides) << c.name;
        EXPECT_EQ(view["sessions_waiting_for_you"], json::array()) << c.name;
        EXPECT_EQ(view["online"], c.online) << c.name;
    }
}

// The view takes paused from the live switch rather than the saved record, hides the banner once
// it is dismissed, and turns an unset owner_hint into null. Log entries are written with at, what,
// status, note and how_to, in the ActivityEntry order.
TEST_F(StateViewTest, LiveFieldsWin) {
    set([&](Helper& h) {
        Saved s = record();
        s.paused = false;  // the stored copy; the view shows the live switch
        s.banner_dismissed = true;
        s.owner_hint.reset();
        h.device = s;
        h.working = "Clearing temporary files";
        h.error = "Remote Helper could not check in.";
        h.log.push_back(ActivityEntry{100, "Connected this computer to Harbour Bakery", "done", "", std::nullopt});
        h.log.push_back(ActivityEntry{101, "Show the printers", "done", "2 printers", "Open Settings"});
    });
    helper.paused = true;
    json view = helper_state_view(helper);
    EXPECT_EQ(view["paused"], true);
    EXPECT_EQ(view["show_banner"], false);
    EXPECT_EQ(view["owner_hint"], nullptr);
    EXPECT_EQ(view["working"], "Clearing temporary files");
    EXPECT_EQ(view["error"], "Remote Helper could not check in.");
    ASSERT_EQ(view["log"].size(), 2u);
    EXPECT_EQ(view["log"][0]["what"], "Connected this computer to Harbour Bakery");
    EXPECT_EQ(view["log"][1], (json{{"at", 101},
                                    {"what", "Show the printers"},
                                    {"status", "done"},
                                    {"note", "2 printers"},
                                    {"how_to", "Open Settings"}}));
}

// The first rule that holds wins. Not enrolled, or no enrolled key at all, gives "not set up". A
// working text beats paused and stop, and is cut to 48 characters. Then paused gives "paused", and
// a string stop, even an empty one, gives "on hold". A stop of any other type, or null, gives
// "ready".
TEST(HelperTrayText, FirstRuleThatHolds) {
    const std::string hundred(100, 'a');
    // 60 letters of two bytes each: cut after 48 letters, never inside one.
    std::string greek;
    for (int i = 0; i < 60; ++i) greek += "λ";
    std::string greek48;
    for (int i = 0; i < 48; ++i) greek48 += "λ";
    struct Case {
        json view;
        std::string text;
    };
    const Case cases[] = {
        {{{"enrolled", false}, {"pending_code", nullptr}, {"error", nullptr}}, "Remote Helper: not set up"},
        {json::object(), "Remote Helper: not set up"},
        {{{"enrolled", true}, {"working", "Fix Wi-Fi"}, {"paused", true}, {"stop", "x"}},
         "Your AI team is working: Fix Wi-Fi"},
        {{{"enrolled", true}, {"working", hundred}, {"paused", false}},
         "Your AI team is working: " + std::string(48, 'a')},
        {{{"enrolled", true}, {"working", greek}, {"paused", false}}, "Your AI team is working: " + greek48},
        {{{"enrolled", true}, {"working", nullptr}, {"paused", true}, {"stop", "paused_by_team"}},
         "Remote Helper: paused"},
        {{{"enrolled", true}, {"working", nullptr}, {"paused", false}, {"stop", ""}}, "Remote Helper: on hold"},
        {{{"enrolled", true}, {"working", nullptr}, {"paused", false}, {"stop", 5}}, "Remote Helper: ready"},
        {{{"enrolled", true}, {"working", nullptr}, {"paused", false}, {"stop", true}}, "Remote Helper: ready"},
        {{{"enrolled", true}, {"working", nullptr}, {"paused", false}, {"stop", nullptr}}, "Remote Helper: ready"},
    };
    for (const auto& c : cases) EXPECT_EQ(helper_tray_status_text(c.view), c.text) << c.view.dump();
}

// emit_helper_state relabels the helper_status and helper_pause tray items, sets the tooltip, and
// sends the view as a "helper-state" event to the "helper" window. While not connected, the pause
// item is unchecked and disabled.
TEST_F(StateViewTest, EmitRelabelsTrayAndSendsTheView) {
    emit_helper_state(helper, app);
    EXPECT_EQ(shell->item("helper_status").text, "Remote Helper: not set up");
    auto pause = shell->item("helper_pause");
    EXPECT_EQ(pause.text, "Pause Remote Helper");
    EXPECT_EQ(pause.checked, false);
    EXPECT_EQ(pause.enabled, false);
    EXPECT_EQ(shell->tooltip, "Kelpford");
    auto sent = shell->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window, "helper");
    EXPECT_EQ(sent[0].event, "helper-state");
    EXPECT_EQ(sent[0].payload, helper_state_view(helper));

    set([&](Helper& h) {
        h.device = record();
        h.working = "Restart the print spooler";
    });
    helper.paused = true;
    // Once connected and paused, the pause item is checked and enabled, and both the status line
    // and the tooltip mention the work in progress.
    emit_helper_state(helper, app);
    EXPECT_EQ(shell->item("helper_status").text, "Your AI team is working: Restart the print spooler");
    pause = shell->item("helper_pause");
    EXPECT_EQ(pause.checked, true);
    EXPECT_EQ(pause.enabled, true);
    EXPECT_EQ(shell->tooltip, "Kelpford: your AI team is working");
    EXPECT_EQ(shell->last_view()->at("paused"), true);
    EXPECT_EQ(shell->last_view()->at("working"), "Restart the print spooler");
}

TEST_F(StateViewTest, NoShellOrAFailingShellNeverStopsLaterEmits) {
    platform::Services bare;
    // With no shell in Services, emit and open must simply return.
    emit_helper_state(helper, bare);
    open_helper_window(helper, bare);
    int calls = 0;
    shell->on_event = [&] {
        if (++calls == 1) throw std::runtime_error("window gone");
    };
    // The first delivery throws, yet the second emit still runs: two events are recorded and the
    // hook runs twice.
    emit_helper_state(helper, app);
    emit_helper_state(helper, app);
    EXPECT_EQ(shell->sent().size(), 2u);
    EXPECT_EQ(calls, 2);
}

// Opening with the helper shows the "helper" window and sends one view. The overload without a
// helper only opens the window again, so the sent count stays 1.
TEST_F(StateViewTest, OpenWindowOpensHelperAndRepaints) {
    open_helper_window(helper, app);
    ASSERT_EQ(shell->opened, std::vector<std::string>{"helper"});
    EXPECT_EQ(shell->sent().size(), 1u);
    open_helper_window(app);
    EXPECT_EQ(shell->opened.size(), 2u);
    EXPECT_EQ(shell->sent().size(), 1u);
}

// A change made while a view is being delivered is delivered too, and the page ends with
// the newest view even when the emits overlap.
TEST_F(StateViewTest, OverlappingEmitsEndWithTheNewestView) {
    int hooks = 0;
    shell->on_event = [&] {
        // The first delivery changes error and emits again from inside the hook. The result must
        // be exactly two events, the old view and then the changed one.
        if (++hooks == 1) {
            set([](Helper& h) { h.error = "changed during delivery"; });
            emit_helper_state(helper, app);  // returns at once: the outer call delivers again
        }
    };
    emit_helper_state(helper, app);
    auto sent = shell->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload["error"], nullptr);
    EXPECT_EQ(sent[1].payload["error"], "changed during delivery");

    // Many threads emitting while the state changes: the last event shows the final state.
    shell->on_event = nullptr;
    // 8 threads each make 50 changes and emits, 400 in all, racing one another.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                set([&](Helper& h) { h.error = "t" + std::to_string(t) + "-" + std::to_string(i); });
                emit_helper_state(helper, app);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string final_error;
    set([&](Helper& h) { final_error = *h.error; });
    EXPECT_EQ(shell->last_view()->at("error"), final_error);
}

// consents_to_json always writes all five consents, naming the auto_ field "auto". dump() prints
// the keys in sorted order.
TEST_F(StateViewTest, ConsentsJson) {
    Consents c;
    c.tasks = true;
    c.auto_ = true;
    EXPECT_EQ(consents_to_json(c),
              (json{{"fix", false}, {"tasks", true}, {"screen", false}, {"auto", true}, {"owner_approvals", false}}));
    EXPECT_EQ(consents_to_json(c).dump(),
              R"({"auto":true,"fix":false,"owner_approvals":false,"screen":false,"tasks":true})");
}

}  // namespace
}  // namespace kf::helper
