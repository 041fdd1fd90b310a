// The Remote Helper page in the real Remote Helper window, wired to a real Remote Helper
// that talks to the loopback fake service. The web shell comes from the gui tests' shared
// environment (web_guitest.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QPixmap>
#include <QWebEnginePage>

#include "actions/files/path_rules.h"
#include "common/json.h"
#include "common/runtime.h"
#include "fake_service/fake_service.h"
#include "gui_wait.h"
#include "helper/activity.h"
#include "helper/helper_state.h"
#include "helper/record.h"
#include "helper/state_view.h"
#include "main/app.h"
#include "main/bridge.h"
#include "main/qt_services.h"
#include "main/web_window.h"
#include "main/wiring.h"
#include "notes/notes_state.h"

namespace kf::shell {

namespace {

using kf::testing::FakeService;
using kf::testing::ScriptedReply;

// Every device action goes as a POST to this one path: consent saves, pause, decisions, folders,
// history and revoke. The tests answer them all through device_answers and tell the requests apart
// by their JSON bodies.
constexpr const char* kDevice = "/api/remote/device";

// Reads textContent through run_js, which yields an empty text when the script returns nothing
// within 10 s.
std::string text_of(QWebEnginePage* page, const std::string& id) {
    return run_js(page, "document.getElementById('" + id + "').textContent").toStdString();
}
// An element counts as shown only if it exists and has layout boxes. hidden, display:none or a
// hidden ancestor leave no client rects, so the answer is "false".
bool shown(QWebEnginePage* page, const std::string& id) {
    return run_js(page, "(function(e){return String(!!e && e.getClientRects().length > 0)})(document.getElementById('" +
                            id + "'))") == "true";
}
// The condition is wrapped in String(!!(...)) so any truthy value compares as the text "true".
// Each poll is a fresh run_js round trip, spaced about 20 ms apart by wait_until.
bool js_until(QWebEnginePage* page, const std::string& condition, int limit_ms = 10000) {
    return wait_until([&] { return run_js(page, "String(!!(" + condition + "))") == "true"; }, limit_ms);
}
// click() returns once the page's handlers have run. Outcomes that come back from commands arrive
// later, so the tests follow with js_until.
void click(QWebEnginePage* page, const std::string& id) {
    run_js(page, "document.getElementById('" + id + "').click()");
}
// Assigning value alone fires no listener, so an input event is dispatched after it. The value
// goes in as a JSON string literal so quotes and spaces survive the script.
void type_into(QWebEnginePage* page, const std::string& id, const std::string& value) {
    run_js(page, "(function(e){e.value=" + json(value).dump() +
                     ";e.dispatchEvent(new Event('input'));})(document.getElementById('" + id + "'))");
}
// Reads the computed colour, so comparisons use the rgb(...) form the engine reports, never the
// stylesheet's own notation.
std::string msg_color(QWebEnginePage* page) {
    return run_js(page, "getComputedStyle(document.getElementById('msg')).color").toStdString();
}
// The computed colour of error text. Every red check across these tests compares against this one
// string.
const std::string kRed = "rgb(252, 165, 165)";

// Reversible prefix sealing: protect prepends "sealed:", and unprotect strips its 7 characters or
// returns nullopt for any blob without that prefix.
class PassThroughProtection : public platform::DataProtection {
public:
    std::optional<std::string> protect(const std::string& plain) override { return "sealed:" + plain; }
    std::optional<std::string> unprotect(const std::string& blob) override {
        if (blob.rfind("sealed:", 0) != 0) return std::nullopt;
        return blob.substr(7);
    }
};

// A folder picker that always answers Chosen with whatever path the test last put in path. mu
// guards path because the command may read it from another thread, and ask always answers false.
class ScriptedPicker : public platform::Dialogs {
public:
    bool ask(const std::string&, const std::string&, const std::string&, const std::string&) override { return false; }
    platform::PickedFolder pick_folder(const std::string&) override {
        std::lock_guard lock(mu);
        platform::PickedFolder out;
        out.kind = platform::PickedFolder::Kind::Chosen;
        out.path = path;
        return out;
    }
    std::mutex mu;
    std::string path;
};

// Records each URL under mu instead of opening it. ButtonsRunTheirCommands polls opened under the
// same lock.
class NoOpener : public platform::Opener {
public:
    bool open_url(const std::string& url) override {
        std::lock_guard lock(mu);
        opened.push_back(url);
        return true;
    }
    std::mutex mu;
    std::vector<std::string> opened;
};

// One application with the real wiring, a real Helper and its own fake service.
struct PageRig {
    // Builds a complete App in a fresh temporary folder. Services are set first, then Helper and
    // Notes, which share one HTTP client aimed at this rig's own FakeService, and wire_subsystems
    // runs over the finished App.
    PageRig() {
        char tmpl[] = "/tmp/kf-helperpage-XXXXXX";
        // mkdtemp fills in the XXXXXX in tmpl and returns it. Assigning to dir copies the text
        // before tmpl goes out of scope.
        dir = ::mkdtemp(tmpl);
        auto runtime = std::make_shared<Runtime>();
        install_main_poster(*runtime);
        app.services.runtime = runtime;
        app.services.shell = make_qt_shell(app);
        app.services.protection = std::make_shared<PassThroughProtection>();
        app.services.dialogs = picker;
        app.services.opener = opener;
        HttpClient client(HttpClient::Options{"Kelpford-Helper/1.2.0", std::chrono::seconds(10)});
        // Both subsystems keep their state under dir/app, so each rig starts with nothing saved.
        app.helper = std::make_shared<helper::Helper>(client, service.base_url(), dir / "app");
        app.notes = std::make_shared<notes::Notes>(client, service.base_url(), dir / "app");
        wire_subsystems(app);
    }
    // Closes the window and then flushes DeferredDelete events. The old widget is then gone before
    // another rig looks up a window of the same name.
    ~PageRig() {
        if (WebWindow* w = find_web_window("helper")) {
            w->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Opens the real Remote Helper window and waits until its page has painted a view.
    QWebEnginePage* open() {
        app.windows.open("helper");
        WebWindow* w = find_web_window("helper");
        EXPECT_NE(w, nullptr);
        page = w->page();
        // The page has painted a view once enroll and home differ in hidden, meaning exactly one
        // of the two sections shows.
        EXPECT_TRUE(js_until(
            page,
            "document.getElementById('enroll') && document.getElementById('enroll').hidden !== document.getElementById('home').hidden"));
        return page;
    }
    // From now on every device request is answered with `status` and `body`.
    void device_answers(int status, const std::string& body) {
        // Each call sets the reply for the device requests that follow. The lambda copies status
        // and body so they outlive this call.
        service.route("POST", kDevice, [status, body](const kf::testing::RecordedRequest&) {
            return ScriptedReply{status, body, "application/json", {}, false, {}};
        });
    }
    // Pushes a view straight to the page as a helper-state event, bypassing Helper. The page then
    // shows exactly the view the test built.
    void send_view(const json& view) { app.windows.send_event("helper", "helper-state", view); }
    // Connects the Remote Helper as an enrolment would and shows it.
    void connect(bool with_owner = true) {
        helper::Saved s;
        s.device_id = 7;
        s.name = "Front desk PC";
        s.workspace = "Harbour Bakery";
        s.token = helper::protect_secret(app.services, "tok").value();
        s.secret = helper::protect_secret(app.services, "sec").value();
        if (with_owner) s.owner_hint = "Sam";
        {
            // The device is written under Helper's mutex, the same lock the focus test takes when
            // it sets server.
            std::lock_guard lock(app.helper->mu);
            app.helper->device = s;
        }
        // Saved first, then emitted, so the page repaints from the device that was just stored.
        helper::save_helper_state(*app.helper);
        helper::emit_helper_state(*app.helper, app.services);
    }
    // The view Helper would emit right now. Tests copy it and change a few fields, so the variants
    // they send stay consistent with the saved device.
    json view() { return helper::helper_state_view(*app.helper); }
    // Saves the window as it is, then again after resizing it to the page's full scroll height,
    // under the build folder's screenshots directory. The window is put back to its earlier size
    // afterwards.
    void save_screenshot(const std::string& name) {
        WebWindow* w = find_web_window("helper");
        wait_until([] { return false; }, 400);  // let the compositor catch up
        const QString folder = QString::fromStdString(std::string(KF_BINARY_DIR) + "/screenshots");
        QDir().mkpath(folder);
        EXPECT_TRUE(w->grab().save(folder + "/" + QString::fromStdString(name)));
        // And the whole page at once, as tall as it is, for a reviewer to read end to end.
        const QSize before = w->size();
        const int height = run_js(page, "String(document.documentElement.scrollHeight)").toInt();
        w->resize(before.width(), height);
        // The resize is done once the viewport is as tall as the content, allowing one pixel for
        // rounding.
        js_until(page, "window.innerHeight >= document.documentElement.scrollHeight - 1");
        wait_until([] { return false; }, 400);
        QString full = QString::fromStdString(name);
        // QString::replace changes every ".png" in the name, so helper-connected.png becomes
        // helper-connected-full.png.
        full.replace(".png", "-full.png");
        EXPECT_TRUE(w->grab().save(folder + "/" + full));
        w->resize(before);
    }

    FakeService service;
    std::filesystem::path dir;
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    std::shared_ptr<NoOpener> opener = std::make_shared<NoOpener>();
    App app;
    QWebEnginePage* page = nullptr;
};

// A full enrolled view carrying every field the page reads, with nothing waiting and no work
// running. Tests update() single fields on top of it, so each variant differs from this base only
// where it says.
json connected_view() {
    return json{{"enrolled", true},
                {"name", "Front desk PC"},
                {"workspace", "Harbour Bakery"},
                {"consents",
                 {{"fix", false}, {"tasks", false}, {"screen", false}, {"auto", false}, {"owner_approvals", false}}},
                {"owner_hint", "Sam"},
                {"show_banner", true},
                {"folders", json::array()},
                {"working", nullptr},
                {"error", nullptr},
                {"stop", nullptr},
                {"waiting_for_you", json::array()},
                {"sessions_waiting_for_you", json::array()},
                {"open_visits", json::array()},
                {"guides", json::array()},
                {"online", true},
                {"log", json::array()},
                {"paused", false}};
}

// A pending code fills the code box only while the box is empty. A later error shows without
// touching what the person typed, and then each pill state is checked by its text and colour.
TEST(HelperPage, PaintsTheViewsItIsSent) {
    PageRig rig;
    auto* page = rig.open();

    // Not connected: a pending code goes into an empty code box only.
    rig.send_view(json{{"enrolled", false}, {"pending_code", "KP-ABCDE-FGHJK"}, {"error", nullptr}});
    ASSERT_TRUE(js_until(page, "document.getElementById('code').value === 'KP-ABCDE-FGHJK'"));
    EXPECT_TRUE(shown(page, "enroll"));
    EXPECT_FALSE(shown(page, "home"));
    EXPECT_FALSE(shown(page, "pill"));
    EXPECT_EQ(text_of(page, "ws"), "Let your Kelpford team help on this computer, only when you say so.");
    type_into(page, "code", "KP-MINE0-TYPED");
    // A different pending code arrives after typing. The typed code must survive, and only the
    // message line changes.
    rig.send_view(json{{"enrolled", false}, {"pending_code", "KP-OTHER-CODE0"}, {"error", "Something happened."}});
    ASSERT_TRUE(js_until(page, "document.getElementById('msg').textContent === 'Something happened.'"));
    EXPECT_EQ(run_js(page, "document.getElementById('code').value").toStdString(), "KP-MINE0-TYPED");
    EXPECT_EQ(msg_color(page), kRed);

    // Connected: each pill.
    struct Pill {
        const char* name;
        json changes;
        std::string text;
        std::string color;
    };
    // Working wins over paused and over stop, and paused wins over stop. paused_by_team and
    // workspace_off have their own texts, and an unknown stop value falls back to Ready.
    const std::vector<Pill> pills = {
        {"working",
         {{"working", "Sorting invoices"}, {"paused", true}},
         "Your AI team is working",
         "rgb(134, 239, 172)"},
        {"paused", {{"paused", true}, {"stop", "workspace_off"}}, "Paused", "rgb(252, 211, 77)"},
        {"paused by the team", {{"stop", "paused_by_team"}}, "Paused by your team", "rgb(252, 211, 77)"},
        {"switched off", {{"stop", "workspace_off"}}, "Switched off", "rgb(252, 211, 77)"},
        {"ready", {{"stop", "something_new"}}, "Ready", "rgb(14, 242, 255)"},
    };
    for (const auto& p : pills) {
        SCOPED_TRACE(p.name);
        json v = connected_view();
        // update() overwrites the top-level keys it names; every other key keeps its value from
        // connected_view.
        v.update(p.changes);
        rig.send_view(v);
        ASSERT_TRUE(js_until(page, "document.getElementById('pill').textContent === " + json(p.text).dump()));
        EXPECT_TRUE(shown(page, "pill"));
        EXPECT_EQ(run_js(page, "getComputedStyle(document.getElementById('pill')).color").toStdString(), p.color);
        EXPECT_TRUE(shown(page, "home"));
        EXPECT_FALSE(shown(page, "enroll"));
    }
    EXPECT_EQ(text_of(page, "ws"), "Front desk PC · Harbour Bakery");
    EXPECT_EQ(text_of(page, "btnPause"), "Pause: stop all help right now");

    // 25 log entries: the 20 newest, newest first; a visit without minutes shows "?".
    json v = connected_view();
    // Timestamps rise with i, so Entry 25 is the newest. Of the 25 entries only 20 rows show: row
    // 0 is Entry 25 and row 19 is Entry 25 − 19 = Entry 6.
    for (int i = 1; i <= 25; ++i)
        v["log"].push_back({{"at", 1765700000 + i},
                            {"what", "Entry " + std::to_string(i)},
                            {"status", "done"},
                            {"note", ""},
                            {"how_to", nullptr}});
    // This visit has no estimate_minutes, so its line shows "?" for the minutes.
    v["sessions_waiting_for_you"] = json::array(
        {{{"session_id", 77}, {"what", "Set up the printer"}, {"estimate", "Free"}}});
    v["paused"] = true;
    rig.send_view(v);
    ASSERT_TRUE(js_until(page, "document.querySelectorAll('#activity .row').length === 20"));
    EXPECT_EQ(run_js(page, "document.querySelector('#activity .row .grow div').textContent").toStdString(), "Entry 25");
    EXPECT_EQ(run_js(page, "document.querySelectorAll('#activity .row')[19].querySelector('.grow div').textContent")
                  .toStdString(),
              "Entry 6");
    EXPECT_NE(run_js(page, "document.querySelector('#waitList .item').textContent")
                  .indexOf("Estimated ? minutes · Estimate: Free"),
              -1);
    EXPECT_TRUE(shown(page, "waitCard"));
    EXPECT_EQ(text_of(page, "btnPause"), "Resume: let my helpers work again");
}

// The details of painting a connected view: each case changes the view and reads the page.
TEST(HelperPage, PaintsEachPartOfAConnectedView) {
    PageRig rig;
    auto* page = rig.open();
    // The person's locale formats the dates: short month, day, hour and two-digit minute.
    const std::string local_date =
        "(function(ms){return new Date(ms).toLocaleString(navigator.language,"
        "{month:'short',day:'numeric',hour:'numeric',minute:'2-digit'})})";
    // The expected date texts come from the same page and the same formatter, so the comparisons
    // hold in any locale or time zone.
    const std::string at_text =
        run_js(page, local_date + "(1765700000 * 1000)").toStdString();  // 2025-12-14 08:13:20 UTC
    // Date.UTC counts months from zero, so 11 is the twelfth month. The result must equal the
    // guide case's ended_at text read as UTC.
    const std::string ended_text = run_js(page, local_date + "(Date.UTC(2026, 11, 1, 10, 5, 0))").toStdString();
    // Guards against run_js returning nothing, which would make every expected date text below
    // empty.
    ASSERT_NE(at_text, "");
    // Returns "none" instead of throwing when the selector finds nothing, so a missing element
    // shows up as a plain mismatch.
    const std::string colour_of = "(function(e){return e ? getComputedStyle(e).color : 'none'})";
    const std::string muted = "rgb(159, 176, 200)", green = "rgb(134, 239, 172)";

    // Each case applies its changes to connected_view, then runs each read script and compares its
    // text with the one given.
    struct Case {
        const char* name;
        json changes;
        std::vector<std::pair<std::string, std::string>> reads;  // script, expected text
    };
    // Waiting items list visits before jobs. A visit with estimate_minutes 0 shows "?", a missing
    // or unknown mode falls back to "Fix it for me", and log rows come out in reverse array order.
    // So row 5 is entry a with its date and note, and row 4 is entry b, whose at is not a number
    // and whose note is empty, giving an empty small line.
    const std::vector<Case> cases = {
        {"no name, no workspace, no owner, no banner",
         {{"name", ""}, {"workspace", ""}, {"owner_hint", nullptr}, {"show_banner", true}},
         {{"document.getElementById('ws').textContent", "This computer"},
          {"document.getElementById('bannerName').textContent", "Kelpford"},
          {"String(document.getElementById('cOwnerRow').hidden)", "true"},
          {"document.getElementById('folders').textContent", "No folders shared yet."},
          {"String(document.getElementById('waitCard').hidden)", "true"},
          {"String(document.getElementById('visitCard').hidden)", "true"},
          {"String(document.getElementById('guideCard').hidden)", "true"}}},
        {"the look: page, banner, pause and remove buttons",
         {{"paused", false}, {"show_banner", true}},
         {{"getComputedStyle(document.body).backgroundColor", "rgb(8, 14, 28)"},
          {"getComputedStyle(document.body).color", "rgb(230, 237, 247)"},
          {"getComputedStyle(document.getElementById('banner')).borderTopColor", "rgb(252, 211, 77)"},
          {"getComputedStyle(document.getElementById('btnRevoke')).borderTopColor", kRed},
          {"getComputedStyle(document.getElementById('btnRevoke')).color", kRed},
          {"getComputedStyle(document.getElementById('btnPause')).color", "rgb(26, 16, 2)"},
          {"getComputedStyle(document.getElementById('btnPause')).backgroundColor", "rgb(245, 158, 11)"}}},
        {"paused: the resume button is the primary one",
         {{"paused", true}},
         {{"getComputedStyle(document.getElementById('btnPause')).color", "rgb(4, 16, 22)"},
          {"getComputedStyle(document.getElementById('btnPause')).backgroundColor", "rgb(14, 242, 255)"},
          {"document.getElementById('btnPause').textContent", "Resume: let my helpers work again"}}},
        {"an owner, the banner dismissed",
         {{"owner_hint", "Sam"}, {"show_banner", false}},
         {{"String(document.getElementById('cOwnerRow').hidden)", "false"},
          {"document.getElementById('cOwnerHint').textContent", "Sam"},
          {"String(document.getElementById('banner').hidden)", "true"}}},
        {"working wins over an error, in the normal colour",
         {{"working", "Sorting invoices"}, {"error", "Could not reach the team."}},
         {{"document.getElementById('msg').textContent", "Working now: Sorting invoices"},
          {colour_of + "(document.getElementById('msg'))", "rgb(230, 237, 247)"}}},
        {"a job without a description is still work",
         {{"working", ""}},
         {{"document.getElementById('pill').textContent", "Your AI team is working"},
          {"document.getElementById('msg').textContent", "Working now: "}}},
        {"an error alone, in red",
         {{"error", "Could not reach the team."}},
         {{"document.getElementById('msg').textContent", "Could not reach the team."},
          {colour_of + "(document.getElementById('msg'))", kRed}}},
        {"a job with and without a reason",
         {{"waiting_for_you", json::array({{{"id", 1}, {"what", "Flush DNS"}, {"reason", "Sites stopped opening"}},
                                           {{"id", 2}, {"what", "Restart the spooler"}}})}},
         {{"document.querySelectorAll('#waitList .item')[0].textContent",
           "Flush DNSWhy: Sites stopped openingApproveDecline"},
          {"document.querySelectorAll('#waitList .item')[1].textContent", "Restart the spoolerApproveDecline"},
          {"document.querySelectorAll('#waitList .item')[1].querySelector('button.primary').textContent", "Approve"}}},
        {"visits: minutes given or zero, the suggested mode",
         {{"sessions_waiting_for_you",
           json::array(
               {{{"session_id", 1}, {"what", "A"}, {"estimate_minutes", 0}, {"estimate", "Free"}, {"mode", "fix"}},
                {{"session_id", 2}, {"what", "B"}, {"estimate_minutes", 20}, {"estimate", "$40"}}})}},
         {{"document.querySelectorAll('#waitList .item')[0].children[1].textContent",
           "Estimated ? minutes · Estimate: Free"},
          {"document.querySelectorAll('#waitList .item')[1].children[1].textContent",
           "Estimated 20 minutes · Estimate: $40"},
          {"document.querySelectorAll('#waitList .item')[0].children[0].textContent",
           "A helper asks to start a service visit: A"},
          {"document.querySelectorAll('#waitList .item')[1].querySelector('button.primary').textContent",
           "Fix it for me"}}},
        {"visits in progress",
         {{"open_visits", json::array({{{"what", "Printer"}, {"mode", "show"}}, {{"mode", "other"}}})}},
         {{"document.getElementById('visitList').textContent",
           "PrinterYou chose: Show me howService visitYou chose: Fix it for me"},
          {colour_of + "(document.querySelector('#visitList .tag'))", green}}},
        {"activity: dates, notes, how-to boxes and status colours",
         {{"log", json::array({{{"at", 1765700000},
                                {"what", "a"},
                                {"status", "done"},
                                {"note", "1.2 GB"},
                                {"how_to", "Open Settings\nChoose Storage"}},
                               {{"at", "yesterday"}, {"what", "b"}, {"status", "failed"}, {"note", ""}},
                               {{"at", 1765700000}, {"what", "c"}, {"status", "refused"}},
                               {{"at", 1765700000}, {"what", "d"}, {"status", "declined"}},
                               {{"at", 1765700000}, {"what", "e"}, {"status", "cancelled"}},
                               {{"at", 1765700000}, {"what", "f"}, {"status", "expired"}}})}},
         {{"Array.prototype.map.call(document.querySelectorAll('#activity .st'), function(e){return e.textContent + '=' + getComputedStyle(e).color}).join()",
           "expired=" + muted + ",cancelled=" + muted + ",declined=" + kRed + ",refused=" + kRed + ",failed=" + kRed +
               ",done=" + green},
          {"document.querySelectorAll('#activity .row')[5].querySelector('.small').textContent", at_text + " · 1.2 GB"},
          {"document.querySelectorAll('#activity .row')[4].querySelector('.small').textContent", ""},
          {"document.querySelector('#activity .howto').textContent",
           "How to do it yourselfOpen Settings\nChoose Storage"},
          {"getComputedStyle(document.querySelector('#activity .howto')).whiteSpace", "pre-wrap"},
          {"getComputedStyle(document.querySelector('#activity .howto')).borderLeftColor", "rgb(14, 242, 255)"}}},
        {"no activity",
         {{"log", json::array()}},
         {{"document.getElementById('activity').textContent",
           "Nothing yet this session. \"Show full history\" lists everything done on this computer."}}},
        {"guides: the first one open, dates read as UTC",
         {{"guides", json::array({{{"what", "Wi-Fi"}, {"ended_at", "2026-12-01 10:05:00"}, {"guide", "1. One\n2. Two"}},
                                  {{"guide", "Steps"}, {"ended_at", "not a date"}}})}},
         {{"Array.prototype.map.call(document.querySelectorAll('#guideList details'), function(d){return d.open}).join()",
           "true,false"},
          {"Array.prototype.map.call(document.querySelectorAll('#guideList summary'), function(d){return d.textContent}).join('|')",
           "Wi-Fi · " + ended_text + "|Service visit"},
          {"getComputedStyle(document.querySelector('#guideList .guide')).whiteSpace", "pre-wrap"},
          {"document.querySelector('#guideList .guide').textContent", "1. One\n2. Two"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json v = connected_view();
        v.update(c.changes);
        // The index makes every sent view differ from the one before, even where two cases'
        // changes coincide.
        v["n"] = &c - cases.data();  // each case paints anew
        rig.send_view(v);
        ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));
        // The page has painted this case once its last read holds or a short while has passed.
        js_until(page, c.reads.back().first + " === " + json(c.reads.back().second).dump(), 3000);
        for (const auto& [script, expected] : c.reads)
            EXPECT_EQ(run_js(page, script).toStdString(), expected) << script;
    }
}

// While the person has unsaved ticks, incoming views leave the boxes alone; after a successful
// save, views set them again. A fetched full history replaces the activity list until the next
// view arrives.
TEST(HelperPage, ConsentsBeingEditedSurviveEventsAndHistoryLastsUntilTheNextOne) {
    PageRig rig;
    rig.connect();
    auto* page = rig.open();
    ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));

    // The person ticks two boxes; an event with other consents leaves them as they are.
    click(page, "cTasks");
    // The view sent next turns fix on and leaves tasks and owner off, the opposite of the ticks. A
    // repaint that overwrote the boxes would therefore show.
    click(page, "cOwner");
    json v = rig.view();
    v["consents"]["fix"] = true;
    v["workspace"] = "Harbour Bakery Ltd";
    rig.send_view(v);
    // Waiting for the new workspace text proves this view was painted before the boxes are read.
    ASSERT_TRUE(js_until(page, "document.getElementById('ws').textContent.indexOf('Ltd') > 0"));
    EXPECT_EQ(
        run_js(
            page,
            "['cFix','cTasks','cScreen','cOwner','cAuto'].map(function(i){return document.getElementById(i).checked}).join()"),
        "false,true,false,true,false");

    // Saving takes the saved values (the service confirms; the owner may approve: there is one).
    rig.device_answers(200, "{}");
    // The device route answers 200 with {}, so the save succeeds and Helper stores the page's
    // ticks rather than the values in the last view.
    click(page, "btnConsent");
    ASSERT_TRUE(js_until(page, "document.getElementById('msg').textContent === 'Saved.'")) << text_of(page, "msg");
    EXPECT_TRUE(rig.app.helper->device->consents.tasks);
    EXPECT_TRUE(rig.app.helper->device->consents.owner_approvals);
    // From now on events set the boxes again.
    v = rig.view();
    v["consents"]["screen"] = true;
    rig.send_view(v);
    // From here on the boxes follow each view: screen turns on and the rest keep their saved
    // values.
    ASSERT_TRUE(js_until(page, "document.getElementById('cScreen').checked"));
    EXPECT_EQ(
        run_js(
            page,
            "['cFix','cTasks','cScreen','cOwner','cAuto'].map(function(i){return document.getElementById(i).checked}).join()"),
        "false,true,true,true,false");

    // The full history replaces the list until the next event.
    rig.device_answers(
        200,
        R"({"activity":[{"what":"Cleared temp files","who":"Alex","created_at":"2026-12-01 09:30:00","note":"1.2 GB","how_to":"Open Settings","status":"not_needed"}],"guides":[]})");
    // The history reply's status not_needed is shown as "not needed", and its how_to adds the "How
    // to do it yourself" box.
    click(page, "btnHistory");
    ASSERT_TRUE(js_until(page, "document.getElementById('activity').textContent.indexOf('Cleared temp files') >= 0"));
    EXPECT_NE(text_of(page, "activity").find("not needed"), std::string::npos);
    EXPECT_NE(text_of(page, "activity").find("How to do it yourself"), std::string::npos);
    // Any view, even an unchanged one, drops the full history and repaints the session log. The
    // log's entry records the consent save.
    rig.send_view(rig.view());
    ASSERT_TRUE(js_until(page, "document.getElementById('activity').textContent.indexOf('Cleared temp files') < 0"));
    EXPECT_NE(text_of(page, "activity").find("Changed what your helpers may do"), std::string::npos);
}

// Walks the connect form. A blank code is refused on the page, Check previews the business, the
// confirmation tick enables Connect, and editing the code undoes the preview.
TEST(HelperPage, EnrolmentAgainstTheService) {
    PageRig rig;
    rig.service.reply_json("POST", "/api/remote/enroll/preview", 200,
                           R"({"workspace":"Harbour Bakery","verified":true,"owner_hint":"Sam"})");
    rig.service.reply_json(
        "POST", "/api/remote/enroll", 200,
        R"({"device_token":"t","signing_secret":"s","device_id":9,"name":"Till","workspace":"Harbour Bakery","owner_hint":"Sam","consents":{"owner_approvals":true}})");
    auto* page = rig.open();
    ASSERT_TRUE(shown(page, "enroll"));
    rig.save_screenshot("helper-not-connected.png");

    // An empty code is refused on the page.
    type_into(page, "code", "  ");
    // Whitespace alone counts as empty. The page answers by itself, focuses the code box and sends
    // no preview request.
    click(page, "btnCheck");
    EXPECT_EQ(text_of(page, "msg"), "Type the code you were sent.");
    EXPECT_EQ(msg_color(page), kRed);
    EXPECT_EQ(run_js(page, "document.activeElement.id"), "code");
    EXPECT_TRUE(rig.service.requests_to("/api/remote/enroll/preview").empty());

    // Check: the business shows; editing the code hides it again.
    type_into(page, "code", " KP-ABCDE-FGHJK ");
    click(page, "btnCheck");
    ASSERT_TRUE(js_until(page, "!document.getElementById('who').hidden"));
    EXPECT_EQ(text_of(page, "whoName"), "Harbour Bakery");
    EXPECT_TRUE(shown(page, "whoVerified"));
    EXPECT_TRUE(shown(page, "ownerRow"));
    EXPECT_EQ(run_js(page, "document.activeElement.id"), "whoOk");
    // The code reaches the service trimmed of the spaces typed around it.
    EXPECT_EQ(parse_json(rig.service.requests_to("/api/remote/enroll/preview").back().body).value()["code"],
              "KP-ABCDE-FGHJK");
    EXPECT_EQ(run_js(page, "document.getElementById('btnEnroll').disabled"), "true");
    click(page, "whoOk");
    EXPECT_EQ(run_js(page, "document.getElementById('btnEnroll').disabled"), "false");
    // Any edit to the code hides the preview and clears the tick, so Connect cannot go out with a
    // business confirmed for another code.
    type_into(page, "code", "KP-ABCDE-FGHJX");
    EXPECT_FALSE(shown(page, "who"));
    EXPECT_EQ(run_js(page, "document.getElementById('btnEnroll').disabled"), "true");
    EXPECT_EQ(run_js(page, "document.getElementById('whoOk').checked"), "false");

    // A new check, the tick, a name, and connect.
    type_into(page, "code", "KP-ABCDE-FGHJK");
    click(page, "btnCheck");
    ASSERT_TRUE(js_until(page, "!document.getElementById('who').hidden"));
    click(page, "whoOk");
    click(page, "ownerOk");
    // The name is typed with spaces around it; the enroll request below carries it trimmed.
    type_into(page, "dname", " Till ");
    click(page, "btnEnroll");
    ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));
    ASSERT_TRUE(js_until(
        page, "document.getElementById('msg').textContent === 'Connected. Now choose what your helpers may do.'"));
    // The enroll body carries the checked code, the trimmed name, the previewed business and the
    // owner tick, all under snake_case keys.
    auto body = parse_json(rig.service.requests_to("/api/remote/enroll").back().body).value();
    EXPECT_EQ(body["code"], "KP-ABCDE-FGHJK");
    EXPECT_EQ(body["device_name"], "Till");
    EXPECT_EQ(body["confirmed_workspace"], "Harbour Bakery");
    EXPECT_EQ(body["owner_approvals"], true);
    EXPECT_EQ(text_of(page, "bannerName"), "Harbour Bakery");
    EXPECT_TRUE(shown(page, "banner"));
    EXPECT_TRUE(rig.app.helper->device.has_value());

    // The computer is removed (here: the service forgot it) while the person has an unsaved
    // tick: the connect form does not offer the old business ticked and ready, and the next
    // connection's boxes show its own consents.
    click(page, "cFix");
    // A not-enrolled view arrives while cFix is ticked and unsaved. The form must come back
    // unconfirmed, with Connect disabled.
    rig.send_view(json{{"enrolled", false}, {"pending_code", nullptr}, {"error", nullptr}});
    ASSERT_TRUE(js_until(page, "!document.getElementById('enroll').hidden"));
    EXPECT_FALSE(shown(page, "who"));
    EXPECT_EQ(run_js(page, "document.getElementById('whoOk').checked"), "false");
    EXPECT_EQ(run_js(page, "document.getElementById('btnEnroll').disabled"), "true");
    rig.service.clear_requests();
    click(page, "btnEnroll");
    // Gives any request the click might have sent 300 ms to reach the service before the emptiness
    // check.
    wait_until([] { return false; }, 300);
    EXPECT_TRUE(rig.service.requests_to("/api/remote/enroll").empty());
    rig.send_view(connected_view());
    ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));
    // The next connected view sets the boxes from its own consents, so the stale cFix tick is
    // gone.
    EXPECT_EQ(run_js(page, "document.getElementById('cFix').checked"), "false");
}

// The message line: a running job's line goes when the job ends; a button's outcome and an
// error stay until something replaces them.
TEST(HelperPage, TheMessageLineFollowsTheWork) {
    PageRig rig;
    rig.connect();
    rig.device_answers(200, "{}");
    auto* page = rig.open();
    ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));
    auto with = [&](json changes) {
        json v = rig.view();
        v.update(changes);
        return v;
    };
    struct Step {
        const char* name;
        std::optional<json> view;  // sent as an event, or
        std::string click;         // a button pressed
        std::string msg;
    };
    // A "Working now" line clears when working becomes null. A button's outcome and an error
    // survive later views until something replaces them, and a new working line replaces either
    // one.
    const std::vector<Step> steps = {
        {"a job runs", with({{"working", "Sorting invoices"}}), "", "Working now: Sorting invoices"},
        {"the next job", with({{"working", "Listing files"}}), "", "Working now: Listing files"},
        {"the work ends", with({{"working", nullptr}}), "", ""},
        {"a button's outcome", std::nullopt, "btnPause", "Paused. Nothing will run until you resume."},
        {"stays through an event", with({{"paused", true}}), "", "Paused. Nothing will run until you resume."},
        {"a job while paused", with({{"working", "Finishing up"}, {"paused", true}}), "", "Working now: Finishing up"},
        {"an error after the work", with({{"error", "The job failed."}, {"paused", true}}), "", "The job failed."},
        {"the error stays", with({{"paused", true}}), "", "The job failed."},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.view) {
            json v = *step.view;
            // Gives each step a distinct n, so views with the same content still differ from the
            // one before.
            v["n"] = &step - steps.data();
            rig.send_view(v);
        } else {
            click(page, step.click);
        }
        EXPECT_TRUE(js_until(page, "document.getElementById('msg').textContent === " + json(step.msg).dump(), 3000))
            << text_of(page, "msg");
        // And it stays so once the page has settled.
        wait_until([] { return false; }, 150);
        // Checked again 150 ms after the text first matched, so a late repaint that reverts the
        // line fails the step.
        EXPECT_EQ(text_of(page, "msg"), step.msg);
    }
}

// What the connect button sends: the previewed code and business, the name or a default,
// and the owner's approvals only when the owner's row was shown and ticked.
TEST(HelperPage, EnrolmentSendsWhatThePersonConfirmed) {
    struct Case {
        const char* name;
        json preview;
        std::string typed_name;
        bool tick_owner;
        std::string device_name;
        bool owner_approvals;
    };
    // A blank name becomes "My computer". owner_approvals is true only when the preview had an
    // owner_hint, which shows the row, and the box on that row was ticked.
    const std::vector<Case> cases = {
        {"a name and the owner ticked",
         {{"workspace", "Harbour Bakery"}, {"owner_hint", "Sam"}},
         " Till ",
         true,
         "Till",
         true},
        {"no name, the owner left off",
         {{"workspace", "Harbour Bakery"}, {"owner_hint", "Sam"}},
         "   ",
         false,
         "My computer",
         false},
        {"no owner to ask: a tick on the hidden row counts for nothing",
         {{"workspace", "Harbour Bakery"}},
         "Desk",
         true,
         "Desk",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh rig, so the recorded requests and the form start empty.
        PageRig rig;
        rig.service.reply_json("POST", "/api/remote/enroll/preview", 200, c.preview.dump());
        rig.service.reply_json(
            "POST", "/api/remote/enroll", 200,
            R"({"device_token":"t","signing_secret":"s","device_id":9,"name":"Till","workspace":"Harbour Bakery","consents":{}})");
        auto* page = rig.open();
        type_into(page, "code", "KP-ABCDE-FGHJK");
        click(page, "btnCheck");
        ASSERT_TRUE(js_until(page, "!document.getElementById('who').hidden"));
        EXPECT_EQ(shown(page, "ownerRow"), c.preview.contains("owner_hint"));
        click(page, "whoOk");
        // Setting checked directly ticks even the hidden owner row in the third case. The enroll
        // request must still send false there.
        if (c.tick_owner) run_js(page, "document.getElementById('ownerOk').checked = true");
        type_into(page, "dname", c.typed_name);

        // A code changed without typing (pasted in by another program) is not the checked one.
        run_js(page, "document.getElementById('code').value = 'KP-ZZZZZ-ZZZZZ'");
        click(page, "btnEnroll");
        EXPECT_EQ(text_of(page, "msg"), "Check the code and confirm who is asking first.");
        EXPECT_EQ(msg_color(page), kRed);
        EXPECT_TRUE(rig.service.requests_to("/api/remote/enroll").empty());

        // The checked code with a trailing space counts as the same code: it is trimmed before the
        // comparison and in the request.
        run_js(page, "document.getElementById('code').value = 'KP-ABCDE-FGHJK '");
        click(page, "btnEnroll");
        ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden")) << text_of(page, "msg");
        // at(0) throws if no enroll request arrived, failing the case instead of reading past the
        // end.
        const auto body = parse_json(rig.service.requests_to("/api/remote/enroll").at(0).body).value();
        EXPECT_EQ(body["code"], "KP-ABCDE-FGHJK");
        EXPECT_EQ(body["confirmed_workspace"], "Harbour Bakery");
        EXPECT_EQ(body["device_name"], c.device_name);
        EXPECT_EQ(body["owner_approvals"], c.owner_approvals);
    }
}

// A failed save keeps the person's choices (and later events leave them too); the full
// history replaces the guides only when it has some.
TEST(HelperPage, FailuresKeepWhatThePersonDid) {
    PageRig rig;
    rig.connect();
    auto* page = rig.open();
    ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));
    const std::string boxes =
        "['cFix','cTasks','cScreen','cOwner','cAuto'].map(function(i){return document.getElementById(i).checked}).join()";

    // A 500 carrying a message shows that message in red and re-enables Save. It keeps the tick on
    // the page and leaves Helper's saved consents as they were.
    rig.device_answers(500, R"({"message":"Try again in a minute."})");
    click(page, "cScreen");
    click(page, "btnConsent");
    ASSERT_TRUE(js_until(page, "document.getElementById('msg').textContent === 'Try again in a minute.'"));
    EXPECT_EQ(msg_color(page), kRed);
    EXPECT_EQ(run_js(page, "document.getElementById('btnConsent').disabled"), "false");
    EXPECT_EQ(run_js(page, boxes), "false,false,true,false,false");
    EXPECT_FALSE(rig.app.helper->device->consents.screen);
    json v = rig.view();
    v["workspace"] = "Harbour Bakery Ltd";
    // Even a later view leaves the unsaved tick in place, because the save never succeeded.
    rig.send_view(v);
    ASSERT_TRUE(js_until(page, "document.getElementById('ws').textContent.indexOf('Ltd') > 0"));
    EXPECT_EQ(run_js(page, boxes), "false,false,true,false,false");

    // The history: guides kept when it has none, replaced when it has some.
    v = rig.view();
    // Guides from the current view, used to see whether a history reply without guides keeps them.
    v["guides"] = json::array({{{"what", "From this run"}, {"guide", "Steps"}}});
    rig.send_view(v);
    ASSERT_TRUE(js_until(page, "!document.getElementById('guideCard').hidden"));
    struct History {
        const char* name;
        json reply;
        std::string activity;
        std::string guides;
    };
    // An empty history shows its own sentence and keeps the view's guides, while a history with
    // guides replaces them. A created_at that is not a date leaves only who and status on the
    // row's small line.
    const std::vector<History> histories = {
        {"nothing done, no guides",
         {{"activity", json::array()}, {"guides", json::array()}},
         "Nothing has been done on this computer yet.",
         "From this runSteps"},
        {"one entry and a guide",
         {{"activity",
           json::array({{{"what", "Flushed DNS"}, {"who", "Alex"}, {"created_at", "bad"}, {"status", "done"}}})},
          {"guides", json::array({{{"what", "Older guide"}, {"guide", "Old steps"}}})}},
         "Flushed DNSAlex · done",
         "Older guideOld steps"},
    };
    for (const auto& hcase : histories) {
        SCOPED_TRACE(hcase.name);
        rig.device_answers(200, hcase.reply.dump());
        // Blanked first so js_until can tell this reply's painting from the previous one.
        run_js(page, "document.getElementById('activity').textContent = ''");
        click(page, "btnHistory");
        ASSERT_TRUE(js_until(page, "document.getElementById('activity').textContent !== ''"));
        EXPECT_EQ(text_of(page, "activity"), hcase.activity);
        EXPECT_EQ(text_of(page, "guideList"), hcase.guides);
    }
}

TEST(HelperPage, FoldersAndAFailingCommand) {
    PageRig rig;
    rig.connect();
    auto* page = rig.open();
    ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));
    EXPECT_EQ(text_of(page, "folders"), "No folders shared yet.");

    // Share a folder through the real command, the picker answering.
    const std::string path = rig.dir.string() + "/Shop Invoices";
    std::filesystem::create_directories(path);  // only a folder that is there can be shared
    // The reply lists the folder under the key folder_key derives from its path, so the entry
    // matches the folder the command sent.
    const std::string key = actions::files::folder_key(path);
    rig.picker->path = path;
    rig.device_answers(200, json{{"folders", json::array({{{"key", key}, {"path", path}, {"label", "x"}}})}}.dump());
    click(page, "btnAddFolder");
    ASSERT_TRUE(js_until(page, "document.querySelectorAll('#folders .row').length === 1"));
    EXPECT_NE(text_of(page, "folders").find("Shop Invoices"), std::string::npos);
    EXPECT_NE(text_of(page, "folders").find(path), std::string::npos);

    // A failing command: its sentence in red, nothing else changes.
    const std::string before = run_js(page, "document.getElementById('home').innerHTML").toStdString();
    // A system folder is refused with a sentence beginning with its path, shown in red.
    rig.picker->path = "/etc";
    click(page, "btnAddFolder");
    ASSERT_TRUE(js_until(page, "document.getElementById('msg').textContent.indexOf('/etc cannot be shared.') === 0"));
    EXPECT_EQ(msg_color(page), kRed);
    EXPECT_EQ(run_js(page, "document.getElementById('home').innerHTML").toStdString(), before);
    EXPECT_EQ(run_js(page, "document.getElementById('btnAddFolder').disabled"), "false");

    // Pressed far down the page, the button's outcome is still in sight.
    rig.device_answers(500, R"({"message":"Folders are switched off for this business."})");
    // Scrolls so the message line at the top of the page is out of view. After the failing remove,
    // the line must be back inside the viewport.
    run_js(page, "window.scrollTo(0, document.body.scrollHeight)");
    ASSERT_TRUE(js_until(page, "window.scrollY > 400"));  // the page's top, where the line sits, is out of sight
    // The row's first button removes the folder. The 500 reply makes that fail, so the row stays.
    run_js(page, "document.querySelector('#folders .row button').click()");
    ASSERT_TRUE(
        js_until(page, "document.getElementById('msg').textContent === 'Folders are switched off for this business.'"));
    EXPECT_EQ(msg_color(page), kRed);
    EXPECT_EQ(run_js(page,
                     "(function(r){return String(r.top >= 0 && r.bottom <= window.innerHeight)})"
                     "(document.getElementById('msg').getBoundingClientRect())"),
              "true");
    EXPECT_EQ(run_js(page, "document.querySelectorAll('#folders .row').length"), "1");

    // Stop sharing, confirmed.
    rig.device_answers(200, R"({"folders":[]})");
    // With the service answering an empty folder list, the same button succeeds. The message names
    // the folder by its last path component, not by the service's label "x".
    run_js(page, "document.querySelector('#folders .row button').click()");
    ASSERT_TRUE(js_until(page, "document.getElementById('msg').textContent === 'Stopped sharing Shop Invoices.'"));
    EXPECT_EQ(text_of(page, "folders"), "No folders shared yet.");
}

TEST(HelperPage, ServiceTextIsShownAsText) {
    PageRig rig;
    // Markup with an onerror script, placed in every service and view field. Each place must show
    // it as literal text: no img element appears and the flag stays undefined.
    const std::string hostile = "<img src=x onerror=\"window.__pwned=1\"><b>Bold</b>";
    rig.service.reply_json("POST", "/api/remote/enroll/preview", 200,
                           json{{"workspace", hostile}, {"verified", false}, {"owner_hint", hostile}}.dump());
    auto* page = rig.open();
    type_into(page, "code", "KP-ABCDE-FGHJK");
    click(page, "btnCheck");
    ASSERT_TRUE(js_until(page, "!document.getElementById('who').hidden"));
    EXPECT_EQ(text_of(page, "whoName"), hostile);
    EXPECT_EQ(text_of(page, "ownerHint"), hostile);
    EXPECT_FALSE(shown(page, "whoVerified"));

    json v = connected_view();
    v["workspace"] = hostile;
    v["name"] = hostile;
    v["owner_hint"] = hostile;
    v["log"] = json::array(
        {{{"at", 1765700000}, {"what", hostile}, {"status", hostile}, {"note", hostile}, {"how_to", hostile}}});
    v["guides"] = json::array({{{"what", hostile}, {"ended_at", "2026-12-01 10:00:00"}, {"guide", hostile}}});
    v["waiting_for_you"] = json::array({{{"id", 1}, {"what", hostile}, {"reason", hostile}}});
    v["open_visits"] = json::array({{{"what", hostile}, {"mode", "show"}}});
    v["folders"] = json::array({{{"key", "f1"}, {"path", hostile}, {"label", hostile}}});
    v["error"] = hostile;
    rig.send_view(v);
    ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));
    wait_until([] { return false; }, 300);
    EXPECT_EQ(run_js(page, "document.querySelectorAll('img').length"), "0");
    // b elements inside #home may only be the page's own, so the count of all of them must equal
    // the count found in the page's own spots.
    EXPECT_EQ(run_js(page, "document.querySelectorAll('#home b').length"),
              run_js(page, "document.querySelectorAll('#home .check b, #banner b, .howto b').length"));
    EXPECT_EQ(run_js(page, "String(window.__pwned)"), "undefined");
    EXPECT_EQ(text_of(page, "bannerName"), hostile);
    EXPECT_EQ(text_of(page, "msg"), hostile);
    // Each list section must contain the markup as text, showing that the field was displayed and
    // not dropped.
    for (const char* id : {"activity", "guideList", "waitList", "visitList", "folders"})
        EXPECT_NE(text_of(page, id).find(hostile), std::string::npos) << id;
}

// Every text from the service or the person sits in its own bidirectional isolate: a
// right-to-left override in one cannot turn the page's words, or the next text, around; and
// the override is not shown, so a text cannot read backwards within itself either.
TEST(HelperPage, TextsFromOutsideAreIsolatedFromTheirSurroundings) {
    PageRig rig;
    auto* page = rig.open();
    // U+202E, the right-to-left override, placed as the first character of each field below.
    const std::string rlo = "\u202E";
    json v = connected_view();
    v["name"] = rlo + "name";
    v["workspace"] = "Harbour Bakery";
    v["owner_hint"] = rlo + "owner";
    v["error"] = rlo + "error";
    v["folders"] = json::array({{{"key", "f1"}, {"path", rlo + "path"}, {"label", rlo + "label"}}});
    // The second job closes its override with U+202C mid-text. If the override took effect, only
    // the file name inside it would read reversed.
    v["waiting_for_you"] = json::array({{{"id", 1}, {"what", rlo + "job"}, {"reason", rlo + "reason"}},
                                        {{"id", 3}, {"what", "Open " + rlo + "fdp.exe\u202C now"}}});
    v["sessions_waiting_for_you"] = json::array({{{"session_id", 2},
                                                  {"what", rlo + "visit"},
                                                  {"estimate", rlo + "estimate"},
                                                  {"estimate_minutes", rlo + "9"}}});
    v["open_visits"] = json::array({{{"what", rlo + "open"}, {"mode", "fix"}}});
    v["guides"] = json::array({{{"what", rlo + "guide"}, {"guide", rlo + "steps"}}});
    v["log"] = json::array({{{"at", 1765700000},
                             {"what", rlo + "entry"},
                             {"status", "done"},
                             {"note", rlo + "note"},
                             {"how_to", rlo + "howto"}}});
    rig.send_view(v);
    ASSERT_TRUE(js_until(page, "document.querySelectorAll('#guideList details').length === 1"));
    // Each text is found, and every place it is shown lies inside an isolate.
    const std::string check = R"((function (texts) {
      var bad = [];
      texts.forEach(function (t) {
        var found = 0, walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (var n = walker.nextNode(); n; n = walker.nextNode()) {
          if (n.data !== t.slice(1)) continue;
          found++;
          var isolated = false;
          for (var e = n.parentElement; e && !isolated; e = e.parentElement)
            isolated = e.tagName === "BDI" || getComputedStyle(e).unicodeBidi.indexOf("isolate") >= 0;
          if (!isolated) bad.push(t.slice(1) + " not isolated");
        }
        if (!found) bad.push(t.slice(1) + " not shown");
      });
      return bad.join(", ");
    }))";
    // The check script looks for each text without its first character, the override, since the
    // page shows texts without it. A matching node with no BDI or isolating unicode-bidi ancestor
    // is reported.
    json texts = json::array();
    for (const char* t : {"name", "owner", "error", "path", "label", "job", "reason", "visit", "estimate", "9", "open",
                          "guide", "steps", "entry", "note", "howto"})
        texts.push_back(rlo + t);
    // An empty join means every text was found and isolated; otherwise the reply names each
    // failure.
    EXPECT_EQ(run_js(page, check + "(" + texts.dump() + ")").toStdString(), "");
    // No explicit direction control reaches the page's text, whatever field it came in.
    EXPECT_EQ(run_js(page, "/[\\u202A-\\u202E\\u2066-\\u2069]/.test(document.body.textContent)"), "false");
    // As the person sees it: the program's name inside an override reads as it is spelled,
    // "fdp.exe", not "exe.pdf".
    const std::string spelled = R"((function () {
      var walker = document.createTreeWalker(document.getElementById("waitList"), NodeFilter.SHOW_TEXT), n;
      while ((n = walker.nextNode()) && n.data.indexOf("fdp.exe") < 0) {}
      if (!n) return "not shown";
      var at = n.data.indexOf("fdp.exe");
      function left(i) { var r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1); return r.getBoundingClientRect().left; }
      return left(at) < left(at + 6) ? "as spelled" : "reversed";
    })())";
    // Compares the screen x of the f with the e six characters later. As spelled, the f lies to
    // the left of the e.
    EXPECT_EQ(run_js(page, spelled).toStdString(), "as spelled");
    // As the person sees it: the business after an overriding device name still reads from
    // left to right.
    const std::string direction = R"((function () {
      var walker = document.createTreeWalker(document.getElementById("ws"), NodeFilter.SHOW_TEXT), n;
      while ((n = walker.nextNode()) && n.data.indexOf("Harbour Bakery") < 0) {}
      var at = n.data.indexOf("Harbour Bakery");
      function left(i) { var r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1); return r.getBoundingClientRect().left; }
      return left(at) < left(at + 13) ? "left to right" : "right to left";
    })())";
    // at + 13 is the last character of the 14-character workspace name. Reading left to right puts
    // it to the right of the first.
    EXPECT_EQ(run_js(page, direction).toStdString(), "left to right");
    rig.save_screenshot("helper-isolated-texts.png");
}

// Check-ins repaint the page every few seconds: the control the person is on keeps the
// keyboard focus, and the guides they opened or closed stay so.
TEST(HelperPage, RepaintsKeepTheFocusAndTheGuidesAsThePersonLeftThem) {
    PageRig rig;
    rig.connect();
    auto* page = rig.open();
    json server{{"waiting_for_you",
                 json::array({{{"id", 5}, {"what", "Clear the network name cache"}, {"reason", "Sites are slow"}},
                              {{"id", 6}, {"what", "Restart the printer service"}, {"reason", "Printer stuck"}}})},
                {"guides", json::array({{{"what", "Printer visit"}, {"guide", "1. Open Settings"}},
                                        {{"what", "Wi-Fi visit"}, {"guide", "1. Forget the network"}}})}};
    // Sets Helper's server reply under its mutex, then emits the view built from it.
    auto check_in = [&](const json& reply) {
        {
            std::lock_guard lock(rig.app.helper->mu);
            rig.app.helper->server = reply;
        }
        helper::emit_helper_state(*rig.app.helper, rig.app.services);
    };
    check_in(server);
    ASSERT_TRUE(js_until(page,
                         "document.querySelectorAll('#waitList .item').length === 2 && "
                         "document.querySelectorAll('#guideList details').length === 2"));
    // The person tabs to the second job's "Approve", closes the first guide and opens the second.
    run_js(page, R"((function () {
      var b = document.querySelectorAll('#waitList .item')[1].querySelector('button');
      b.focus();
      window.__approve = b;
      var d = document.querySelectorAll('#guideList details');
      d[0].open = false;
      d[1].open = true;
    })())");
    // window.__approve holds the focused button itself, so later checks can tell whether focus
    // stayed on that very element or moved to a new one.
    ASSERT_EQ(run_js(page, "String(document.activeElement === window.__approve)"), "true");
    const std::string states =
        "Array.prototype.map.call(document.querySelectorAll('#guideList details'), "
        "function (d) { return d.open; }).join()";

    // Check-ins with nothing new, then one with a new guide and a new activity entry.
    for (int i = 0; i < 3; ++i) check_in(server);
    // The fourth check-in adds a guide and, together with the recorded activity entry, grows both
    // lists. The focused card and the guides the person set must stay as left, and the new guide
    // arrives closed.
    json more = server;
    more["guides"].push_back({{"what", "Backup visit"}, {"guide", "1. Plug in the drive"}});
    helper::record_activity(*rig.app.helper, rig.app.services, "Checked the disk", "done", "", std::nullopt);
    check_in(more);
    ASSERT_TRUE(js_until(page,
                         "document.querySelectorAll('#guideList details').length === 3 && "
                         "document.querySelectorAll('#activity .row').length === 1"));
    // Gives any late repaint 300 ms to move the focus before it is checked.
    wait_until([] { return false; }, 300);
    EXPECT_EQ(run_js(page, "String(document.activeElement === window.__approve)"), "true")
        << run_js(page, "document.activeElement.outerHTML").toStdString();
    EXPECT_EQ(run_js(page, states).toStdString(), "false,true,false");

    // The job itself changes: its card is redrawn and the focus moves to the new "Approve".
    more["waiting_for_you"][1]["reason"] = "Printer still stuck";
    // Only the focused job's reason changes, so its card is rebuilt and the old button is gone.
    // Focus must land on the new card's Approve.
    check_in(more);
    ASSERT_TRUE(js_until(page, "document.getElementById('waitList').textContent.indexOf('still stuck') >= 0"));
    EXPECT_EQ(run_js(page,
                     "String(document.querySelectorAll('#waitList .item')[1].contains(document.activeElement)"
                     " && document.activeElement.textContent === 'Approve')"),
              "true")
        << run_js(page, "document.activeElement.outerHTML").toStdString();
    EXPECT_EQ(run_js(page, states).toStdString(), "false,true,false");
    rig.save_screenshot("helper-after-check-ins.png");
}

// A name or path without a break point wraps inside its card: the page never gets wider
// than the window, in either section.
TEST(HelperPage, LongServiceTextsStayInsideTheWindow) {
    PageRig rig;
    // 160 W characters in a row offer no break point, so only forced wrapping keeps them inside
    // the window.
    const std::string long_text(160, 'W');
    rig.service.reply_json("POST", "/api/remote/enroll/preview", 200,
                           json{{"workspace", long_text}, {"verified", true}, {"owner_hint", long_text}}.dump());
    auto* page = rig.open();
    // A scroll width above the viewport width means something overflowed sideways.
    const std::string fits = "document.documentElement.scrollWidth <= window.innerWidth";
    type_into(page, "code", "KP-ABCDE-FGHJK");
    click(page, "btnCheck");
    ASSERT_TRUE(js_until(page, "!document.getElementById('who').hidden"));
    EXPECT_EQ(run_js(page, "String(" + fits + ")"), "true")
        << run_js(page, "String(document.documentElement.scrollWidth)").toStdString();
    rig.save_screenshot("helper-code-checked.png");

    json v = connected_view();
    for (const char* key : {"name", "workspace", "owner_hint", "working"}) v[key] = long_text;
    v["folders"] = json::array({{{"key", "f1"}, {"path", "/home/" + long_text}, {"label", long_text}}});
    v["waiting_for_you"] = json::array({{{"id", 1}, {"what", long_text}, {"reason", long_text}}});
    v["sessions_waiting_for_you"] = json::array(
        {{{"session_id", 2}, {"what", long_text}, {"estimate_minutes", 5}, {"estimate", long_text}}});
    v["open_visits"] = json::array({{{"what", long_text}, {"mode", "fix"}}});
    v["guides"] = json::array({{{"what", long_text}, {"ended_at", "2026-12-01 10:00:00"}, {"guide", long_text}}});
    v["log"] = json::array(
        {{{"at", 1765700000}, {"what", long_text}, {"status", "done"}, {"note", long_text}, {"how_to", long_text}}});
    rig.send_view(v);
    ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));
    EXPECT_EQ(run_js(page, "String(" + fits + ")"), "true")
        << run_js(page, "String(document.documentElement.scrollWidth)").toStdString();
    rig.save_screenshot("helper-long-texts.png");
}

TEST(HelperPage, AccessibleAndScreenshotWithWorkWaiting) {
    PageRig rig;
    rig.connect();
    auto* page = rig.open();
    json v = rig.view();
    v["folders"] = json::array({{{"key", "f0123456789"}, {"path", "/home/sam/Shop/Invoices"}, {"label", "Invoices"}}});
    v["waiting_for_you"] = json::array({{{"id", 9001},
                                         {"what", "Clear the network name cache"},
                                         {"reason", "Some web sites stopped opening after the router was replaced."}}});
    v["sessions_waiting_for_you"] = json::array({{{"session_id", 77},
                                                  {"what", "Set up the new label printer"},
                                                  {"estimate_minutes", 15},
                                                  {"estimate", "About 15 minutes"},
                                                  {"mode", "show"}}});
    v["log"] = json::array({{{"at", 1765700000},
                             {"what", "Look up this computer's details"},
                             {"status", "done"},
                             {"note", "Debian 12, 8 cores"},
                             {"how_to", nullptr}},
                            {{"at", 1765700060},
                             {"what", "List the printers (forged)"},
                             {"status", "refused"},
                             {"note", "The job's signature did not check out."},
                             {"how_to", nullptr}}});
    v["guides"] = json::array({{{"what", "Connect to the shop Wi-Fi"},
                                {"ended_at", "2026-12-01 10:00:00"},
                                {"guide", "1. Click the network icon.\n2. Choose \"Harbour-Shop\"."}}});
    rig.send_view(v);
    ASSERT_TRUE(
        js_until(page, "!document.getElementById('waitCard').hidden && !document.getElementById('guideCard').hidden"));
    // The suggested mode is the primary button.
    EXPECT_EQ(run_js(page, "document.querySelector('#waitList .item button.primary').textContent"), "Show me how");
    rig.save_screenshot("helper-connected.png");

    // Every input has its label; the message line is announced politely.
    EXPECT_EQ(
        run_js(
            page,
            "Array.prototype.filter.call(document.querySelectorAll('input'), function(i){return i.labels.length === 0}).length"),
        "0");
    // A polite live region lets screen readers read out changes to the message line without
    // interrupting.
    EXPECT_EQ(run_js(page, "document.getElementById('msg').getAttribute('aria-live')"), "polite");
    // Buttons: at least 44 px, the big ones full width and at least 56 px.
    const std::string too_small =
        "Array.prototype.filter.call(document.querySelectorAll('button'), function(b){var r=b.getBoundingClientRect();"
        "return r.height > 0 && r.height < 44}).map(function(b){return b.textContent}).join('|')";
    // Zero-height buttons are hidden ones and are skipped. The result lists, by text, any visible
    // button shorter than 44 px.
    EXPECT_EQ(run_js(page, too_small), "");
    EXPECT_GE(run_js(page, "document.getElementById('btnPause').getBoundingClientRect().height").toDouble(), 56);
    // Full width here means the parent's client width less 32 px, within 1 px.
    EXPECT_NEAR(run_js(page, "document.getElementById('btnPause').getBoundingClientRect().width").toDouble(),
                run_js(page, "document.getElementById('btnPause').parentElement.clientWidth - 32").toDouble(), 1);
    // Keyboard focus shows a white outline.
    find_web_window("helper")->activateWindow();
    run_js(page, "document.getElementById('btnConsent').focus()");
    EXPECT_EQ(run_js(page, "getComputedStyle(document.getElementById('btnConsent')).outlineColor"),
              "rgb(255, 255, 255)");
    EXPECT_EQ(run_js(page, "getComputedStyle(document.getElementById('btnConsent')).outlineStyle"), "solid");

    // The not-connected form too.
    rig.send_view(json{{"enrolled", false}, {"pending_code", nullptr}, {"error", nullptr}});
    ASSERT_TRUE(js_until(page, "!document.getElementById('enroll').hidden"));
    EXPECT_EQ(run_js(page, too_small), "");
    EXPECT_GE(run_js(page, "document.getElementById('btnCheck').getBoundingClientRect().height").toDouble(), 56);
    EXPECT_EQ(run_js(page, "document.querySelector('label[for=code]').textContent"), "Your code");
    EXPECT_EQ(run_js(page, "document.querySelector('label[for=dname]').textContent"), "A name for this computer");
}

TEST(HelperPage, InTheMainWindowItMayCallNoHelperCommand) {
    PageRig rig;
    rig.connect();
    int calls = 0;
    // Wraps a body so each call increments calls. The count must stay 0, showing the refusal comes
    // before any body runs.
    const auto counted = [&](auto f) {
        return [&calls, f](auto&&... a) {
            ++calls;
            return f(a...);
        };
    };
    rig.app.bodies.helper_state = counted(rig.app.bodies.helper_state);
    // A service page that sends the main window to the program's own page.
    rig.service.reply(
        "GET", "/go.html",
        ScriptedReply{
            200,
            "<!DOCTYPE html><html><body><script>location.href='kelpford-app://local/helper.html';</script></body></html>",
            "text/html",
            {},
            false,
            {}});
    // A WebWindow named main. The page it reaches through the redirect is the helper page, but the
    // window's name decides which commands that page may call.
    WebWindow main(rig.app, "main", "Kelpford");
    main.page()->setUrl(QUrl(QString::fromStdString(rig.service.base_url() + "/go.html")));
    // Loaded once the URL is the app's own helper page and loading has finished.
    ASSERT_TRUE(wait_until([&] {
        return main.page()->url().toString() == "kelpford-app://local/helper.html" && !main.page()->isLoading();
    })) << main.page()->url().toString().toStdString();
    auto* page = main.page();
    // Waits for the page's bridge object before invoking anything through it.
    ASSERT_TRUE(js_until(page, "typeof kelpford === 'object'"));
    for (const char* command : {"helper_state", "helper_activity", "helper_add_folder", "helper_decide",
                                "helper_dismiss_banner", "helper_enroll", "helper_open_link", "helper_pause",
                                "helper_preview", "helper_remove_folder", "helper_revoke", "helper_set_consents"}) {
        // Each helper command is invoked with empty arguments and must be refused with a sentence
        // naming the command and the window. The rejection's text lands in window.__r.
        run_js(page, std::string("window.__r = ''; kelpford.invoke('") + command +
                         "', {}).then(function(){window.__r='ok'}, function(e){window.__r=String(e)})");
        ASSERT_TRUE(js_until(page, "window.__r !== ''"));
        EXPECT_EQ(run_js(page, "window.__r").toStdString(),
                  std::string(command) + " not allowed on window \"main\" for this page");
    }
    EXPECT_EQ(calls, 0);
    // The page painted nothing: it never got a view.
    EXPECT_EQ(text_of(page, "ws"), "");
    // Neither pause nor revoke took effect.
    EXPECT_FALSE(rig.app.helper->paused.load());
    EXPECT_TRUE(rig.app.helper->device.has_value());
}

// The real folder picker: the platform's dialog on the main thread, the command waiting for
// it elsewhere; the page stays live meanwhile.
TEST(HelperPage, AddAFolderWithThePlatformPicker) {
    PageRig rig;
    // Swaps the scripted picker for the Qt dialogs on the runtime, so a real QFileDialog opens.
    rig.app.services.dialogs = make_qt_dialogs(rig.app.services.runtime);
    rig.connect();
    auto* page = rig.open();
    ASSERT_TRUE(js_until(page, "!document.getElementById('home').hidden"));
    const auto folder = rig.dir / "Receipts";
    std::filesystem::create_directories(folder);
    // The service stores what it is sent and echoes it, keyed.
    rig.service.route("POST", kDevice, [](const kf::testing::RecordedRequest& r) {
        json echoed = json::array();
        const json sent = json::parse(r.body);
        for (const auto& f : sent["folders"])
            echoed.push_back({{"key", actions::files::folder_key(f["path"].get<std::string>())},
                              {"path", f["path"]},
                              {"label", f["label"]}});
        return ScriptedReply{200, json{{"folders", echoed}}.dump(), "application/json", {}, false, {}};
    });

    // First the person cancels, then picks the folder.
    QString title;
    QString opened_in;
    bool page_answered_meanwhile = false;
    int round = 0;
    // Every 50 ms the timer looks for a visible QFileDialog. The first time it records the
    // starting folder and rejects; the second time it points the dialog at Receipts and accepts,
    // handling one dialog per tick.
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog || !dialog->isVisible()) continue;
            title = dialog->windowTitle();
            // The page still answers while the dialog is open.
            page_answered_meanwhile = run_js(page, "document.getElementById('btnAddFolder').disabled") == "true";
            if (round++ == 0) {
                opened_in = dialog->directory().absolutePath();
                // Queued, so reject runs after this timer slot returns rather than inside it.
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            } else {
                dialog->setDirectory(QString::fromStdString(folder.string()));
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            }
            return;
        }
    });
    driver.start(50);
    click(page, "btnAddFolder");
    // round reaches 1 after the cancel. The command must then re-enable the button and send
    // nothing.
    ASSERT_TRUE(wait_until([&] { return round == 1; }));
    ASSERT_TRUE(js_until(page, "!document.getElementById('btnAddFolder').disabled"));
    EXPECT_EQ(text_of(page, "folders"), "No folders shared yet.");
    EXPECT_TRUE(rig.service.requests_to(kDevice).empty());
    EXPECT_EQ(title, "Choose a folder your helpers may work in");
    // The person's own files, not the folder the program was started from.
    EXPECT_NE(QDir::currentPath(), QDir::homePath());
    EXPECT_EQ(opened_in, QDir::homePath());
    EXPECT_TRUE(page_answered_meanwhile);

    click(page, "btnAddFolder");
    ASSERT_TRUE(js_until(page, "document.querySelectorAll('#folders .row').length === 1"))
        << text_of(page, "msg") << " rounds " << round << " sent "
        << (rig.service.requests_to(kDevice).empty() ? std::string("nothing")
                                                     : rig.service.requests_to(kDevice).back().body);
    driver.stop();
    const auto stored = rig.app.helper->device->folders.at(0);
    // Both sides are made canonical, so differing forms of the same folder, such as a symlinked
    // temporary path, still compare equal.
    EXPECT_EQ(std::filesystem::canonical(stored.path), std::filesystem::canonical(folder)) << stored.path;
    // The label is the folder's last path component.
    EXPECT_EQ(stored.label, "Receipts");
    EXPECT_NE(text_of(page, "folders").find(stored.path), std::string::npos);
}

// Each remaining button runs its command against the service and says what it did.
TEST(HelperPage, ButtonsRunTheirCommands) {
    PageRig rig;
    rig.connect();
    rig.device_answers(200, "{}");
    auto* page = rig.open();
    json v = rig.view();
    v["waiting_for_you"] = json::array({{{"id", 9001}, {"what", "Clear the cache"}}});
    v["sessions_waiting_for_you"] = json::array(
        {{{"session_id", 77}, {"what", "Printer"}, {"estimate_minutes", 5}, {"estimate", "Free"}}});
    rig.send_view(v);
    ASSERT_TRUE(js_until(page, "!document.getElementById('waitCard').hidden"));

    struct Case {
        const char* name;
        std::string click;  // a script that clicks the button
        std::string message;
        json sent;  // the device request it makes (null: none)
    };
    // Visits are listed before jobs, so item 0 is the visit and item 1 the job. A job decision
    // sends session_id 0, and a visit decision sends job_id 0, plus its mode when approving.
    const std::vector<Case> cases = {
        {"approve a job",
         "document.querySelectorAll('#waitList .item')[1].querySelectorAll('button')[0].click()",
         "Approved.",
         {{"action", "decide"}, {"decision", "approve"}, {"job_id", 9001}, {"session_id", 0}}},
        {"decline a job",
         "document.querySelectorAll('#waitList .item')[1].querySelectorAll('button')[1].click()",
         "Declined. Nothing was done.",
         {{"action", "decide"}, {"decision", "decline"}, {"job_id", 9001}, {"session_id", 0}}},
        {"fix it for me",
         "document.querySelectorAll('#waitList .item')[0].querySelectorAll('button')[0].click()",
         "Approved: your helper will fix it.",
         {{"action", "decide"}, {"decision", "approve"}, {"job_id", 0}, {"mode", "fix"}, {"session_id", 77}}},
        {"show me how",
         "document.querySelectorAll('#waitList .item')[0].querySelectorAll('button')[1].click()",
         "Approved: your helper will show you how.",
         {{"action", "decide"}, {"decision", "approve"}, {"job_id", 0}, {"mode", "show"}, {"session_id", 77}}},
        {"decline a visit",
         "document.querySelectorAll('#waitList .item')[0].querySelectorAll('button')[2].click()",
         "Declined. Nothing was done.",
         {{"action", "decide"}, {"decision", "decline"}, {"job_id", 0}, {"session_id", 77}}},
        {"pause",
         "document.getElementById('btnPause').click()",
         "Paused. Nothing will run until you resume.",
         {{"action", "pause"}, {"paused", true}}},
        {"resume", "document.getElementById('btnPause').click()", "Resumed.", {{"action", "pause"}, {"paused", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.service.clear_requests();
        // The message is blanked first, so cases with the same outcome text, such as the two
        // declines, still wait for their own reply.
        run_js(page, "document.getElementById('msg').textContent = ''; " + c.click);
        ASSERT_TRUE(js_until(page, "document.getElementById('msg').textContent === " + json(c.message).dump()))
            << text_of(page, "msg");
        auto sent = rig.service.requests_to(kDevice);
        // Exactly one device request per click.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(json::parse(sent[0].body), c.sent);
        EXPECT_NE(msg_color(page), kRed);
    }
    // After resume the pill is back to Ready.
    EXPECT_EQ(text_of(page, "pill"), "Ready");

    // The banner goes for good, without a message.
    click(page, "btnBanner");
    ASSERT_TRUE(js_until(page, "document.getElementById('banner').hidden"));
    // Dismissing the banner is stored on the device.
    EXPECT_TRUE(rig.app.helper->device->banner_dismissed);

    click(page, "btnCrd");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(rig.opener->mu);
        return rig.opener->opened.size() == 1;
    }));
    EXPECT_EQ(rig.opener->opened[0], "https://remotedesktop.google.com/support");

    // Removing asks first, with the web view's own question box: "Cancel" does nothing,
    // "OK" removes the computer.
    rig.service.clear_requests();
    QStringList asked;
    QStringList titles;
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    QTimer answerer;
    // Clicks whichever button answer names, in any visible message box that has it: Cancel first,
    // Ok later.
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible() || !box->button(answer)) continue;
            asked << box->text();
            titles << box->windowTitle();
            QMetaObject::invokeMethod(box->button(answer), "click", Qt::QueuedConnection);
            return;
        }
    });
    answerer.start(50);
    // The script sets __asked only after click() returns, and the confirm box blocks until it is
    // answered. So __asked === 1 means the question was answered.
    run_js(page, "document.getElementById('btnRevoke').click(); window.__asked = 1");
    ASSERT_TRUE(js_until(page, "window.__asked === 1"));
    ASSERT_EQ(asked, QStringList{"Remove this computer from Remote Helper? Nobody will be able to send it work."});
    // Named after its window, not the engine's "Javascript Confirm - " and the page's address.
    EXPECT_EQ(titles, QStringList{find_web_window("helper")->windowTitle()});
    EXPECT_EQ(titles.value(0).toStdString(), "Remote Helper - Kelpford");
    wait_until([] { return false; }, 300);
    // Cancel means no request, the device kept and no message.
    EXPECT_TRUE(rig.service.requests_to(kDevice).empty());
    EXPECT_TRUE(rig.app.helper->device.has_value());
    EXPECT_EQ(text_of(page, "msg"), "");
    answer = QMessageBox::Ok;
    click(page, "btnRevoke");
    // Stopping is safe here because click's run_js waited on the blocking confirm until the Ok
    // answer was given.
    answerer.stop();
    // Two questions were answered, one for each revoke click.
    EXPECT_EQ(asked.size(), 2);
    ASSERT_TRUE(js_until(page, "!document.getElementById('enroll').hidden"));
    ASSERT_TRUE(js_until(page, "document.getElementById('msg').textContent === 'This computer was removed.'"));
    EXPECT_EQ(json::parse(rig.service.requests_to(kDevice).at(0).body), (json{{"action", "revoke"}}));
    EXPECT_FALSE(rig.app.helper->device.has_value());
}

}  // namespace
}  // namespace kf::shell
