// The web shell in a real web engine: the start page against the fake service, the page
// API under the pages' security policy, permissions per window and origin, and the main
// window's close-to-tray behaviour.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "build_config.h"
#include "common/runtime.h"
#include "fake_service/fake_service.h"
#include "gui_wait.h"
#include "main/bridge.h"
#include "main/content_security.h"
#include "main/main_window.h"
#include "main/app_context.h"
#include "main/links.h"
#include "main/update_checks.h"
#include "main/tray.h"
#include "main/page_api.h"
#include "main/qt_services.h"
#include "main/web_window.h"

using namespace kf;
using namespace kf::shell;
using kf::testing::FakeService;
using kf::testing::ScriptedReply;

namespace {

FakeService* g_svc = nullptr;
std::deque<std::string> g_packed;  // keeps the test table's compressed bytes alive

std::string pack(const std::string& data) {
    size_t n = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(n, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const uint8_t*>(data.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

// The compiled pages, re-targeted at the fake service (the site is written into them).
PageTable table_for_site(const std::string& site) {
    PageTable compiled = compiled_page_table();
    PageTable t;
    for (const auto& [key, page] : compiled.pages) {
        std::string text = *decompress_page(page);
        if (key.size() > 5 && key.compare(key.size() - 5, 5, ".html") == 0) {
            for (size_t p = text.find(KF_SITE); p != std::string::npos; p = text.find(KF_SITE, p + site.size()))
                text.replace(p, std::string(KF_SITE).size(), site);
            size_t open = text.find('>', text.find("<script"));
            size_t close = text.find("</script>", open);
            t.script_hashes[key] = {script_hash_source(text.substr(open + 1, close - open - 1))};
        }
        g_packed.push_back(pack(text));
        t.pages[key] = EmbeddedPage{key, g_packed.back(), text.size()};
    }
    // Two pages that show what the policy lets through: a style attribute in the markup
    // against a style set by the page's script, and the same page with a script one
    // character off its hash.
    const std::string script = "document.getElementById('b').style.color = 'rgb(4, 5, 6)'; window.__ran = 1;";
    const std::string page =
        std::string("<!DOCTYPE html><html><head><style nonce=\"") + std::string(kStyleNoncePlaceholder) +
        "\">#a{color:rgb(1, 2, 3)}</style></head><body><div id=\"a\" style=\"color:rgb(9, 9, 9)\">a</div>"
        "<div id=\"b\">b</div><script>" +
        script + "</script></body></html>";
    std::string off_by_one = script;
    off_by_one.back() = ' ';
    for (const auto& [key, hashed] : {std::pair<std::string, std::string>{"/csp-check.html", script},
                                      std::pair<std::string, std::string>{"/csp-altered.html", off_by_one}}) {
        g_packed.push_back(pack(page));
        t.pages[key] = EmbeddedPage{key, g_packed.back(), page.size()};
        t.script_hashes[key] = {script_hash_source(hashed)};
    }
    // A page that is one big link, for the context menu over a link.
    const std::string link_page =
        std::string("<!DOCTYPE html><html><head><style nonce=\"") + std::string(kStyleNoncePlaceholder) +
        "\">a{display:block;width:600px;height:400px}</style></head><body>"
        "<a href=\"https://example.invalid/\">a link</a><script>window.__l = 1;</script></body></html>";
    g_packed.push_back(pack(link_page));
    t.pages["/link-check.html"] = EmbeddedPage{"/link-check.html", g_packed.back(), link_page.size()};
    t.script_hashes["/link-check.html"] = {script_hash_source("window.__l = 1;")};
    return t;
}

// Calls a command from the page and returns {"ok":..,"v":..} as text.
json invoke_from_page(QWebEnginePage* page, const std::string& command, const std::string& args_js) {
    run_js(page,
           QString::fromStdString("window.__r = undefined; kelpford.invoke(" + json(command).dump() + ", " + args_js +
                                  ").then(function (v) { window.__r = JSON.stringify({ok: true, v: v}); },"
                                  " function (e) { window.__r = JSON.stringify({ok: false, v: e}); });"));
    QString out;
    wait_until([&] {
        out = run_js(page, "window.__r === undefined ? '' : window.__r");
        return !out.isEmpty();
    });
    return out.isEmpty() ? json() : json::parse(out.toStdString());
}

// Stands in for a computer without a network: the probe fails before reaching the service.
class Offline : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (info.requestUrl().path() == "/api/health") {
            ++probes;
            if (offline) info.block(true);
        }
    }
    bool offline = true;
    int probes = 0;
};

class RecordingNotifier : public platform::Notifier {
public:
    void notify(const std::string& title, const std::string& body) override { shown.push_back({title, body}); }
    std::vector<std::pair<std::string, std::string>> shown;
};

App& test_app() {
    static App app;
    return app;
}
std::shared_ptr<RecordingNotifier> g_notifier;

class RecordingOpener : public platform::Opener {
public:
    bool open_url(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> opened;
};
std::shared_ptr<RecordingOpener> g_opener;

class WebEnv : public ::testing::Environment {
public:
    void SetUp() override {
        static std::string home = [] {
            char tmpl[] = "/tmp/kf-webshell-XXXXXX";
            return std::string(mkdtemp(tmpl));
        }();
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
        register_page_scheme();
        static int argc = 1;
        static char arg0[] = "kf_main_gui_tests";
        static char* argv[] = {arg0, nullptr};
        new QApplication(argc, argv);

        g_svc = new FakeService();
        g_svc->reply_json("GET", "/api/health", 200, R"({"ok":true})");
        const std::string dashboard =
            "<!DOCTYPE html><html><head><title>Dashboard</title></head><body><h1>Welcome</h1></body></html>";
        for (const char* p : {"/dashboard-welcome.html", "/meetings.html"})
            g_svc->reply("GET", p, ScriptedReply{200, dashboard, "text/html", {}, false, {}});

        App& app = test_app();
        auto runtime = std::make_shared<Runtime>();
        runtime->set_main_poster(
            [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); });
        app.services.runtime = runtime;
        g_notifier = std::make_shared<RecordingNotifier>();
        app.services.notifier = g_notifier;
        g_opener = std::make_shared<RecordingOpener>();
        app.services.opener = g_opener;

        WebShellConfig cfg;
        cfg.site = g_svc->base_url();
        cfg.pages = std::make_shared<const PageTable>(table_for_site(cfg.site));
        cfg.access = std::make_shared<const CommandAccess>(build_command_access(cfg.site));
        cfg.policy = content_security_policy(cfg.site);
        cfg.page_api_scripts = page_api_scripts();
        init_web_shell(cfg);  // storage_dir empty: browsing data stays in memory
    }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new WebEnv);

// The web engine's threads keep drawing until the process ends, and the exit handlers that
// unload their libraries under them crashed tests that had passed. Once GoogleTest has given
// its verdict and written its reports, the program ends with that verdict and no exit handlers.
class EndWithTheVerdict : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        std::fflush(nullptr);
        std::_Exit(unit.Passed() ? 0 : 1);
    }
};
const bool g_end_with_the_verdict = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithTheVerdict);
    return true;
}();

// Every test may run alone (ctest runs each in its own process): the main window, which
// fills the shell's window seams, is made by whichever test needs it first.
void ensure_main_window(App& app) {
    if (!find_web_window("main")) create_main_window(app);
}

QWebEnginePage* main_page() {
    ensure_main_window(test_app());
    return find_web_window("main")->page();
}

TEST(WebShellGui, PageApiScriptsIncludeTheChannelClient) {
    auto scripts = page_api_scripts();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_NE(scripts[0].find("QWebChannel"), std::string::npos);
}

TEST(WebShellGui, StartPageHandsOverToTheDashboard) {
    App& app = test_app();
    ensure_main_window(app);
    ASSERT_NE(find_web_window("main"), nullptr);
    const QString dashboard = QString::fromStdString(g_svc->base_url() + "/dashboard-welcome.html");
    ASSERT_TRUE(wait_until([&] { return main_page()->url().toString() == dashboard; }))
        << main_page()->url().toString().toStdString();
    EXPECT_GE(g_svc->requests_to("/api/health").size(), 1u);
    // The start page replaced itself: going back does not return to it.
    EXPECT_FALSE(main_page()->history()->canGoBack());
    EXPECT_TRUE(find_web_window("main")->isVisible());
}

TEST(WebShellGui, ServicePageInMainIsAnsweredOnlyWhatItIsGranted) {
    App& app = test_app();
    std::uint64_t seen_meeting = 0;
    app.bodies.notes_status = [] { return Result<json>(json{{"available", true}, {"version", "1.2.0"}}); };
    app.bodies.notes_start = [&](std::uint64_t id, const std::string&, const std::string& title) {
        seen_meeting = id;
        return Result<json>(json{{"title", title}});
    };
    auto* page = main_page();
    // Run alone, the window may still be on the start page, which is about to hand over.
    const QString site = QString::fromStdString(g_svc->base_url() + "/");
    ASSERT_TRUE(wait_until([&] {
        return page->url().toString().startsWith(site) && !page->isLoading() &&
               run_js(page, "typeof kelpford") == "object";
    }));
    ASSERT_EQ(run_js(page, "typeof kelpford"), "object");

    json r = invoke_from_page(page, "notes_status", "{}");
    EXPECT_EQ(r, (json{{"ok", true}, {"v", {{"available", true}, {"version", "1.2.0"}}}}));

    r = invoke_from_page(page, "notes_start", "{meetingId: 4503599627370497, token: 't', title: 'Standup'}");
    EXPECT_EQ(r, (json{{"ok", true}, {"v", {{"title", "Standup"}}}}));
    EXPECT_EQ(seen_meeting, 4503599627370497u);

    r = invoke_from_page(page, "notes_start", "{meetingId: '7', token: 't', title: 'x'}");
    EXPECT_EQ(
        r,
        (json{{"ok", false},
              {"v", "invalid args `meetingId` for command `notes_start`: invalid type: string \"7\", expected u64"}}));
    r = invoke_from_page(page, "helper_state", "{}");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["v"], "helper_state not allowed on window \"main\" for this page");
    r = invoke_from_page(page, "plugin:event|listen", "{event: 'helper-state'}");
    EXPECT_EQ(r["ok"], false);
    r = invoke_from_page(page, "no_such_command", "{}");
    EXPECT_EQ(r["ok"], false);  // refused by the permission check before any lookup

    // The service's page may show a notification and open its own site's pages in the browser.
    const size_t shown = g_notifier->shown.size();
    r = invoke_from_page(page, "plugin:notification|notify", "{title: 'Notes', body: 'Recording started'}");
    EXPECT_EQ(r, (json{{"ok", true}, {"v", nullptr}}));
    ASSERT_EQ(g_notifier->shown.size(), shown + 1);
    EXPECT_EQ(g_notifier->shown.back(), (std::pair<std::string, std::string>{"Notes", "Recording started"}));
    g_notifier->shown.pop_back();  // the close-to-tray test counts its own hint
    g_opener->opened.clear();
    const std::string help = g_svc->base_url() + "/help.html";
    r = invoke_from_page(page, "plugin:opener|open_url", "{url: " + json(help).dump() + "}");
    EXPECT_EQ(r, (json{{"ok", true}, {"v", nullptr}}));
    r = invoke_from_page(page, "plugin:opener|open_url", "{url: 'https://example.com/'}");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(g_opener->opened, std::vector<std::string>{help});
}

TEST(WebShellGui, LocalPageInHelperWindowUnderItsPolicy) {
    App& app = test_app();
    app.bodies.helper_state = [] { return Result<json>(json{{"enrolled", false}}); };
    ensure_main_window(app);
    WebWindow helper(app, "helper", "Remote Helper");
    helper.load_page("helper.html");
    auto* page = helper.page();
    ASSERT_TRUE(wait_until([&] { return run_js(page, "document.readyState") == "complete"; }));
    ASSERT_EQ(page->url().toString().toStdString(), "kelpford-app://local/helper.html");

    // The policy is the first element of <head> and names this load's style nonce.
    EXPECT_TRUE(wait_until([&] {
        return run_js(page, "document.head.firstElementChild.getAttribute('http-equiv')") == "Content-Security-Policy";
    }));
    const QString nonce = run_js(page, "document.querySelector('style').nonce");
    EXPECT_EQ(nonce.size(), 32);
    EXPECT_TRUE(run_js(page, "document.head.firstElementChild.content").contains("'nonce-" + nonce + "'"));
    // The page's own hashed script ran; an injected inline script does not.
    EXPECT_TRUE(wait_until([&] {
        return run_js(page, "document.getElementById('ws').textContent") ==
               "Let your Kelpford team help on this computer, only when you say so.";
    }));
    run_js(page,
           "var s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
           "document.head.appendChild(s); 'x'");
    EXPECT_EQ(run_js(page, "String(window.__inline)"), "undefined");

    // The page API works under that policy.
    EXPECT_EQ(invoke_from_page(page, "helper_state", "{}"), (json{{"ok", true}, {"v", {{"enrolled", false}}}}));
    // Bytes that are not UTF-8 (a file name, say) reach the page as U+FFFD, in values and in errors.
    app.bodies.helper_state = [] { return Result<json>(json{{"path", "/home/a\xFF"}}); };
    EXPECT_EQ(invoke_from_page(page, "helper_state", "{}"),
              (json{{"ok", true}, {"v", {{"path", "/home/a\xEF\xBF\xBD"}}}}));
    app.bodies.helper_state = [] { return fail("Can't share /home/a\xFF."); };
    EXPECT_EQ(invoke_from_page(page, "helper_state", "{}"),
              (json{{"ok", false}, {"v", "Can't share /home/a\xEF\xBF\xBD."}}));
    app.bodies.helper_state = [] { return Result<json>(json{{"enrolled", false}}); };
    EXPECT_EQ(invoke_from_page(page, "notes_status", "{}")["ok"], false);
    EXPECT_EQ(invoke_from_page(page, "helper_open_link", "{}"),
              (json{{"ok", false}, {"v", "command helper_open_link missing required key which"}}));
    EXPECT_EQ(
        invoke_from_page(page, "helper_open_link", "{which: 'x'}"),
        (json{{"ok", false}, {"v", "This feature is not available in this version of Kelpford (helper_open_link)."}}));

    // Events reach a listening local page.
    run_js(page,
           "window.__ev = ''; kelpford.listen('helper-state', function (e) {"
           " window.__ev = JSON.stringify(e); }).then(function () { window.__listening = 1; }); 'x'");
    ASSERT_TRUE(wait_until([&] { return run_js(page, "String(window.__listening)") == "1"; }));
    app.windows.send_event("helper", "helper-state", json{{"enrolled", true}, {"n", 18446744073709551615u}});
    ASSERT_TRUE(wait_until([&] { return !run_js(page, "window.__ev").isEmpty(); }));
    EXPECT_EQ(json::parse(run_js(page, "window.__ev").toStdString())["event"], "helper-state");
}

TEST(WebShellGui, ReplyForADocumentThatWentAwayIsDropped) {
    App& app = test_app();
    auto release = std::make_shared<std::promise<void>>();
    auto gate = release->get_future().share();
    // The thread that ran the old document's call posts its reply to the main thread next.
    static thread_local bool posts_old_reply = false;
    app.bodies.helper_preview = [gate](const std::string& code) {
        gate.wait_for(std::chrono::seconds(30));
        if (code == "ABC") posts_old_reply = true;
        return Result<json>(json{{"code", code}});
    };
    ensure_main_window(app);
    WebWindow helper(app, "helper", "Remote Helper");
    helper.load_page("helper.html");
    auto* page = helper.page();
    ASSERT_TRUE(wait_until([&] { return run_js(page, "typeof kelpford") == "object"; }));
    // Same-document navigation keeps the document and its calls.
    run_js(page, "history.pushState({}, '', '#moved'); 'x'");
    app.bodies.helper_state = [] { return Result<json>(1); };
    EXPECT_EQ(invoke_from_page(page, "helper_state", "{}"), (json{{"ok", true}, {"v", 1}}));

    auto* endpoint = helper.channel()->findChild<BridgeEndpoint*>();
    ASSERT_NE(endpoint, nullptr);
    run_js(page, "kelpford.invoke('helper_preview', {code: 'ABC'}); 'x'");
    ASSERT_TRUE(wait_until([&] { return !helper.channel()->current_document().isEmpty(); }));
    const QString first_doc = helper.channel()->current_document();
    // The page's own calls of its next document are answered; none may go to the old one.
    int replies = 0;
    QObject::connect(endpoint, &BridgeEndpoint::reply, [&](const QString& doc, const QString&, bool, const QString&) {
        if (doc == first_doc) ++replies;
    });
    page->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(wait_until([&] {
        return !helper.channel()->current_document().isEmpty() && helper.channel()->current_document() != first_doc;
    }));
    // Wrapped on its way to the main thread, the old reply marks when it has been dealt with.
    auto old_reply_done = std::make_shared<std::atomic<bool>>(false);
    app.services.runtime->set_main_poster([old_reply_done](std::function<void()> fn) {
        if (posts_old_reply) {
            posts_old_reply = false;
            fn = [fn = std::move(fn), old_reply_done] {
                fn();
                *old_reply_done = true;
            };
        }
        QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
    });
    release->set_value();
    EXPECT_TRUE(wait_until([&] { return old_reply_done->load(); }, 30000));
    app.services.runtime->set_main_poster(
        [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); });
    EXPECT_EQ(replies, 0);
    // The new document is served normally.
    EXPECT_EQ(invoke_from_page(page, "helper_preview", "{code: 'X'}"), (json{{"ok", true}, {"v", {{"code", "X"}}}}));
}

TEST(WebShellGui, APageSetsUpItsChannelOnlyAtItsFirstCall) {
    App& app = test_app();
    app.bodies.helper_state = [] { return Result<json>(json(7)); };
    WebWindow w(app, "helper", "Remote Helper");
    auto* endpoint = w.channel()->findChild<BridgeEndpoint*>();
    ASSERT_NE(endpoint, nullptr);
    std::vector<QString> hellos;
    QObject::connect(endpoint, &BridgeEndpoint::helloReceived, [&](const QString& doc) { hellos.push_back(doc); });
    // A page of the program's own that never calls: its script has run and it has loaded.
    w.load_page("csp-check.html");
    auto* page = w.page();
    ASSERT_TRUE(wait_until([&] {
        return !page->isLoading() && run_js(page, "String(window.__ran)") == "1" &&
               run_js(page, "typeof kelpford + typeof QWebChannel") == "objectfunction";
    }));
    // A channel of the test's own says hello over the same transport: the program takes the
    // messages of a transport in order, so a channel the page API had set up while the page
    // loaded would have said its hello first.
    run_js(page,
           "new QWebChannel(qt.webChannelTransport, function (c) { c.objects.kelpfordBridge.hello('probe'); });"
           " 'x'");
    ASSERT_TRUE(wait_until([&] { return !hellos.empty() && hellos.back() == "probe"; }));
    EXPECT_EQ(hellos, std::vector<QString>{"probe"}) << "the page API set up its channel without being called";

    // The first call sets it up, says hello as the page's document and is answered.
    EXPECT_EQ(invoke_from_page(page, "helper_state", "{}"), (json{{"ok", true}, {"v", 7}}));
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_EQ(hellos[1].size(), 32);
    EXPECT_EQ(w.channel()->current_document(), hellos[1]);
}

TEST(WebShellGui, StartPageOfflineStateAndRetry) {
    App& app = test_app();
    Offline net;
    WebWindow start(app, "main-offline-check", "Kelpford");
    start.page()->setUrlRequestInterceptor(&net);
    start.resize(900, 640);
    start.show();
    start.load_page("");
    auto* page = start.page();
    const QString title_js = "document.getElementById('title') ? document.getElementById('title').textContent : ''";
    ASSERT_TRUE(wait_until([&] { return run_js(page, title_js) == "Waiting for the internet"; }));
    EXPECT_EQ(run_js(page,
                     "String(document.getElementById('msg').hidden) + String(document.getElementById('retry').hidden)"),
              "falsefalse");
    EXPECT_EQ(run_js(page, "getComputedStyle(document.getElementById('retry')).display"), "block");
    EXPECT_EQ(run_js(page, "document.getElementById('msg').textContent"),
              "You're offline. Kelpford will reconnect by itself as soon as the internet is back.");
    // Two animation frames on, the offline state has been painted.
    run_js(page,
           "requestAnimationFrame(function () { requestAnimationFrame(function () { window.__painted = 1; }); }); 'x'");
    EXPECT_TRUE(wait_until([&] { return run_js(page, "String(window.__painted)") == "1"; }));
    start.grab().save("/tmp/kf-webshell-offline.png");

    // "Try again now" probes at once; still offline, the page keeps waiting.
    const int before = net.probes;
    run_js(page, "document.getElementById('retry').click(); 'x'");
    ASSERT_TRUE(wait_until([&] { return net.probes > before; }));
    EXPECT_EQ(run_js(page, title_js), "Waiting for the internet");

    // Back online, a site answering with an error status still gets the dashboard loaded.
    net.offline = false;
    g_svc->reply("GET", "/api/health", ScriptedReply{503, "{}", "application/json", {}, false, {}});
    run_js(page, "document.getElementById('retry').click(); 'x'");
    const QString dashboard = QString::fromStdString(g_svc->base_url() + "/dashboard-welcome.html");
    ASSERT_TRUE(wait_until([&] { return page->url().toString() == dashboard; }));
    EXPECT_FALSE(page->history()->canGoBack());
    start.page()->setUrlRequestInterceptor(nullptr);
    g_svc->reply_json("GET", "/api/health", 200, R"({"ok":true})");
}

// The start page's icon comes as the copy that fits the density it is drawn at (88 px square in
// the page), not as the 1,024 px original the engine would decode and scale down on every
// start; a denser display still gets a sharp one. Page zoom stands in for the display's density.
TEST(WebShellGui, StartPageDrawsItsIconFromTheCopyThatFitsTheDensity) {
    App& app = test_app();
    Offline net;  // the page stays on its own: no hand-over to the dashboard
    WebWindow start(app, "main-icon-check", "Kelpford");
    start.page()->setUrlRequestInterceptor(&net);
    start.resize(1200, 960);  // the whole column in view at the largest zoom
    start.show();
    auto* page = start.page();
    struct Case {
        double zoom;
        const char* served;  // the entry the image comes from
    } cases[] = {
        {1.0, "/icon-88.png"},
        {1.5, "/icon-176.png"},  // between two copies: the sharper one
        {2.0, "/icon-176.png"},
        {3.0, "/icon-264.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zoom);
        start.load_page("index.html");
        ASSERT_TRUE(
            wait_until([&] { return run_js(page, "String(document.getElementById('title') !== null)") == "true"; }));
        page->setZoomFactor(c.zoom);
        ASSERT_TRUE(wait_until([&] { return run_js(page, "String(window.devicePixelRatio)").toDouble() == c.zoom; }));
        // Loaded afresh at this zoom: the image is picked as the document loads.
        run_js(page, "window.__before_reload = 1; 'x'");
        page->triggerAction(QWebEnginePage::Reload);
        const QString img = "document.querySelector('main img')";
        ASSERT_TRUE(wait_until([&] {
            return run_js(page, "String(window.__before_reload === undefined && " + img + " !== null && " + img +
                                    ".complete && " + img + ".naturalWidth > 0 && window.devicePixelRatio)")
                       .toDouble() == c.zoom;
        })) << run_js(page, "String(" + img + " && " + img + ".currentSrc)").toStdString();
        EXPECT_EQ(run_js(page, "new URL(" + img + ".currentSrc).pathname").toStdString(), c.served);
        // Shown at the same size whatever it came from.
        EXPECT_EQ(run_js(page, "String(" + img + ".getBoundingClientRect().width) + 'x' + String(" + img +
                                   ".getBoundingClientRect().height)"),
                  "88x88");

        // What the person sees: the icon's cyan trace inside its square, nothing of it outside.
        run_js(page,
               "window.__painted = 0; requestAnimationFrame(function () {"
               " requestAnimationFrame(function () { window.__painted = 1; }); }); 'x'");
        ASSERT_TRUE(wait_until([&] { return run_js(page, "String(window.__painted)") == "1"; }));
        const QString box_js = "(function () { var r = " + img +
                               ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height]"
                               ".map(function (v) { return Math.round(v * window.devicePixelRatio); }).join(','); })()";
        const QStringList box = run_js(page, box_js).split(',');
        ASSERT_EQ(box.size(), 4);
        // In the page's device pixels, which are the view's pixels at this zoom.
        const QRect icon(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
        QImage shot = start.view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QString folder = QString::fromStdString(std::string(KF_BINARY_DIR) + "/screenshots");
        QDir().mkpath(folder);
        EXPECT_TRUE(shot.save(folder + QString("/start-page-zoom-%1.png").arg(c.zoom)));
        int cyan_inside = 0, cyan_around = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QColor px = shot.pixelColor(x, y);
                if (!(px.red() < 120 && px.green() > 150 && px.blue() > 180)) continue;
                if (icon.contains(x, y)) ++cyan_inside;
                else if (icon.adjusted(-20, -20, 20, 20).contains(x, y)) ++cyan_around;
            }
        }
        EXPECT_GT(cyan_inside, icon.width() * icon.height() / 50) << icon.x() << "," << icon.y();
        EXPECT_EQ(cyan_around, 0);
    }
    page->setZoomFactor(1.0);
    start.page()->setUrlRequestInterceptor(nullptr);
}

// A notification area (trayer, an XEmbed tray host) on the test's display while it lives.
class TrayHost {
public:
    TrayHost() {
        if (std::system("command -v trayer >/dev/null 2>&1") != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            freopen("/dev/null", "w", stderr);
            freopen("/dev/null", "w", stdout);
            execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                   "--heighttype", "pixel", "--height", "24", nullptr);
            _exit(127);
        }
    }
    ~TrayHost() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // False when trayer is not installed or did not take the tray.
    bool up() {
        return pid_ > 0 && wait_until([] { return tray_host_available(); }, 10000);
    }

private:
    pid_t pid_ = -1;
};

// The page's context menu as a right click in the real view opens it; its item texts.
QStringList right_click_menu(WebWindow& w) {
    QWidget* target = w.view()->focusProxy() ? w.view()->focusProxy() : w.view();
    const QPoint at(60, 60);
    QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::RightButton, Qt::RightButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::RightButton, Qt::NoButton, {});
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    QStringList texts;
    wait_until([&] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; });
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    }
    return texts;
}

TEST(WebShellGui, MainWindowClosesToTrayAndNavigatesOnShow) {
    App& app = test_app();
    TrayHost host;
    if (!host.up()) GTEST_SKIP() << "needs trayer (a tray host) on the display";
    ensure_main_window(app);
    WebWindow* main = find_web_window("main");
    ASSERT_NE(main, nullptr);
    main->show();
    main->close();
    EXPECT_FALSE(main->isVisible());
    ASSERT_EQ(g_notifier->shown.size(), 1u);
    EXPECT_EQ(g_notifier->shown[0].first, "Kelpford is still running");
    EXPECT_EQ(g_notifier->shown[0].second,
              "Your team keeps working. Find it by the clock (tray); right-click to quit.");
    main->close();
    EXPECT_EQ(g_notifier->shown.size(), 1u);  // the hint is shown once ever

    app.windows.show_main(std::string("meetings.html?start=1"));
    EXPECT_TRUE(main->isVisible());
    const QString meetings = QString::fromStdString(g_svc->base_url() + "/meetings.html?start=1");
    ASSERT_TRUE(wait_until([&] { return main->page()->url().toString() == meetings; }))
        << main->page()->url().toString().toStdString();
}

// Without a tray host (a stock GNOME) closing minimises, no tray hint is shown and the
// window's context menu offers Quit; a tray host that appears later takes the icon, and
// from then on closing hides to the tray as usual.
TEST(WebShellGui, WithoutATrayHostTheWindowMinimisesAndOffersQuitUntilATrayAppears) {
    App& app = test_app();
    ASSERT_FALSE(tray_host_available()) << "a tray host already runs on this display";
    static AppContext context = build_app_context(compiled_page_table());
    app.context = &context;
    ensure_main_window(app);
    std::string error;
    auto tray = build_tray(app);
    ASSERT_TRUE(tray) << tray.error();
    WebWindow* main = find_web_window("main");
    main->show();
    const QString site = QString::fromStdString(g_svc->base_url() + "/");
    ASSERT_TRUE(
        wait_until([&] { return main->page()->url().toString().startsWith(site) && !main->page()->isLoading(); }));

    main->close();
    EXPECT_TRUE(wait_until([&] { return main->isMinimized(); }));
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(g_notifier->shown.empty()) << "a tray hint without a tray";
    app.windows.show_main(std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !main->isMinimized(); }));

    // Only what works here: back, forward and reload stay; saving and page source go.
    QStringList items = right_click_menu(*main);
    EXPECT_TRUE(items.contains("Quit Kelpford")) << items.join("|").toStdString();
    EXPECT_TRUE(items.contains("Reload")) << items.join("|").toStdString();
    for (auto gone : {QWebEnginePage::SavePage, QWebEnginePage::ViewSource}) {
        const QString text = main->page()->action(gone)->text();
        EXPECT_FALSE(text.isEmpty());
        EXPECT_FALSE(items.contains(text)) << text.toStdString();
    }
    EXPECT_NE(items.first(), "-");
    EXPECT_NE(items.last(), "-");
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) menu->close();

    TrayHost host;
    if (!host.up()) GTEST_SKIP() << "needs trayer (a tray host) on the display for the rest";
    ASSERT_NE(tray_icon(), nullptr);
    EXPECT_TRUE(
        wait_until([] { return tray_icon()->geometry().isValid() && !tray_icon()->geometry().isEmpty(); }, 10000))
        << "the icon did not dock in the tray that appeared";
    main->close();
    EXPECT_FALSE(main->isVisible());
    EXPECT_FALSE(main->isMinimized());
    ASSERT_EQ(g_notifier->shown.size(), 1u);
    EXPECT_EQ(g_notifier->shown[0].first, "Kelpford is still running");
    app.windows.show_main(std::nullopt);
    ASSERT_TRUE(wait_until([&] { return main->isVisible(); }));
    items = right_click_menu(*main);
    EXPECT_FALSE(items.contains("Quit Kelpford")) << "the tray has Quit";
    EXPECT_TRUE(items.contains("Reload")) << items.join("|").toStdString();
}

// Where the system shows notifications at the program's tray icon, a notification is the icon's
// message. Here Qt draws it as a balloon at the icon docked in trayer; on Windows the system
// shows the same message as its own notification.
TEST(WebShellGui, TheTrayNotifierShowsEachNotificationAtTheTrayIcon) {
    App& app = test_app();
    TrayHost host;
    if (!host.up()) GTEST_SKIP() << "needs trayer (a tray host) on the display";
    static AppContext context = build_app_context(compiled_page_table());
    app.context = &context;
    auto tray = build_tray(app);
    ASSERT_TRUE(tray) << tray.error();
    // Docked: placed in trayer's panel at the right of the screen. Until the tray has placed the
    // icon (it sits at the screen's corner), Qt may drop a message meant for it.
    auto docked = [] {
        const QRect at = tray_icon()->geometry();
        return at.isValid() && !at.isEmpty() && at.x() > 0;
    };
    ASSERT_TRUE(wait_until(docked, 10000)) << "the icon did not dock in the tray";
    auto notifier = make_tray_notifier(app.services.runtime);
    // The texts of the balloon now shown, if any.
    auto balloon = [] {
        QStringList texts;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || !w->inherits("QBalloonTip")) continue;
            for (QLabel* label : w->findChildren<QLabel*>())
                if (!label->text().isEmpty()) texts << label->text();
        }
        return texts;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"Update failed", "Couldn't install the update. It will try again later."},
        {"Updating Kelpford", "Installing version 9.0.0\u2026"},
    };
    for (const auto& [title, body] : cases) {
        // From a worker thread, as the update checks call it.
        std::thread([&, title = title, body = body] { notifier->notify(title, body); }).join();
        const QStringList want{QString::fromStdString(title), QString::fromStdString(body)};
        EXPECT_TRUE(wait_until([&] { return balloon() == want; }, 10000))
            << title << ": shown " << balloon().join(" | ").toStdString();
    }
}

// Over a link, "Open link in new window" is offered only by a window that acts on new-window
// requests (the main window); the download and tab items are offered nowhere.
TEST(WebShellGui, LinkContextMenuOffersNewWindowsOnlyWhereTheyOpen) {
    App& app = test_app();
    ensure_main_window(app);
    WebWindow* main = find_web_window("main");
    WebWindow helper(app, "helper", "Remote Helper");
    for (WebWindow* w : {main, &helper}) {
        w->resize(900, 640);
        w->show();
        w->load_page("link-check.html");
        ASSERT_TRUE(wait_until([&] { return run_js(w->page(), "String(window.__l)") == "1"; }));
        const QStringList items = right_click_menu(*w);
        const auto text = [&](QWebEnginePage::WebAction a) { return w->page()->action(a)->text(); };
        EXPECT_TRUE(items.contains(text(QWebEnginePage::CopyLinkToClipboard))) << items.join("|").toStdString();
        EXPECT_EQ(items.contains(text(QWebEnginePage::OpenLinkInNewWindow)), w == main)
            << w->label() << ": " << items.join("|").toStdString();
        for (auto gone : {QWebEnginePage::DownloadLinkToDisk, QWebEnginePage::OpenLinkInNewTab})
            EXPECT_FALSE(items.contains(text(gone))) << w->label() << ": " << text(gone).toStdString();
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) menu->close();
        EXPECT_TRUE(wait_until([] { return QApplication::activePopupWidget() == nullptr; }));
    }
}

// The window's Quit ends the application's event loop with exit code 0.
TEST(WebShellGui, TheWindowsQuitWithoutATrayEndsTheApplication) {
    App& app = test_app();
    ASSERT_FALSE(tray_host_available());
    ensure_main_window(app);
    WebWindow* main = find_web_window("main");
    main->show();
    const QString site = QString::fromStdString(g_svc->base_url() + "/");
    ASSERT_TRUE(
        wait_until([&] { return main->page()->url().toString().startsWith(site) && !main->page()->isLoading(); }));
    QStringList items = right_click_menu(*main);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QAction* quit = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "Quit Kelpford") quit = a;
    ASSERT_NE(quit, nullptr) << items.join("|").toStdString();
    QEventLoop loop;
    QTimer::singleShot(0, quit, &QAction::trigger);
    QTimer::singleShot(30000, &loop, [&] { loop.exit(7); });
    EXPECT_EQ(loop.exec(), 0) << "Quit did not end the application";
}

TEST(WebShellGui, NavigationThatLeavesTheDocumentInPlaceKeepsItsCalls) {
    App& app = test_app();
    app.bodies.notes_status = [] { return Result<json>(json{{"available", true}}); };
    g_svc->reply("GET", "/nocontent", ScriptedReply{204, "", "text/plain", {}, false, {}});
    g_svc->reply(
        "GET", "/export.csv",
        ScriptedReply{200, "a,b\n", "text/csv", {}, false, {{"Content-Disposition", "attachment; filename=x.csv"}}});
    auto* page = main_page();
    // Wherever earlier tests left it, the window shows a page of the service's site.
    const QString site = QString::fromStdString(g_svc->base_url() + "/");
    ASSERT_TRUE(wait_until([&] {
        return page->url().toString().startsWith(site) && !page->isLoading() &&
               run_js(page, "typeof kelpford") == "object";
    }));
    const QString shown = page->url().toString();
    for (const char* path : {"/nocontent", "/export.csv"}) {
        bool finished = false;
        auto conn = QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
        run_js(page, QString::fromStdString("window.__stay = 1; location.href = " + json(path).dump() + "; 'x'"));
        // The load's end comes after any document it would have put in place.
        EXPECT_TRUE(wait_until([&] { return finished; }, 30000)) << path;
        QObject::disconnect(conn);
        // The same document is still shown and may still call.
        ASSERT_EQ(run_js(page, "String(window.__stay)"), "1") << path;
        EXPECT_EQ(page->url().toString(), shown) << path;
        EXPECT_EQ(invoke_from_page(page, "notes_status", "{}"), (json{{"ok", true}, {"v", {{"available", true}}}}))
            << path;
    }
}

// Holds the page's long timers instead of running them, so the retry schedule can be
// checked without waiting for it: __pending() lists the delays of the timers still set,
// __fire() runs them now; __held lists the delay of every timer held so far.
const char* const kTimerRecorder = R"JS(
(function () {
  var held = new Map(), next = 1e6, realSet = window.setTimeout, realClear = window.clearTimeout;
  window.__held = [];
  window.setTimeout = function (fn, ms) {
    if (!(ms >= 1000)) return realSet.apply(window, arguments);
    var id = next++;
    held.set(id, { fn: fn, ms: ms });
    window.__held.push(ms);
    return id;
  };
  window.clearTimeout = function (id) { if (!held.delete(id)) realClear(id); };
  window.__pending = function () { return JSON.stringify(Array.from(held.values()).map(function (t) { return t.ms; })); };
  window.__fire = function () { var all = Array.from(held.values()); held.clear(); all.forEach(function (t) { t.fn(); }); };
})();
)JS";

TEST(WebShellGui, StartPageKeepsOneRetryTimerOfFiveSeconds) {
    App& app = test_app();
    Offline net;
    WebWindow start(app, "main-retry-check", "Kelpford");
    QWebEngineScript recorder;
    recorder.setSourceCode(QString::fromLatin1(kTimerRecorder));
    recorder.setInjectionPoint(QWebEngineScript::DocumentCreation);
    recorder.setWorldId(QWebEngineScript::MainWorld);
    start.page()->scripts().insert(recorder);
    start.page()->setUrlRequestInterceptor(&net);
    start.load_page("index.html");
    auto* page = start.page();
    const QString title_js = "document.getElementById('title') ? document.getElementById('title').textContent : ''";
    ASSERT_TRUE(wait_until([&] { return run_js(page, title_js) == "Waiting for the internet"; }));
    ASSERT_TRUE(wait_until([&] { return run_js(page, "window.__pending()") == "[5000]"; }));
    EXPECT_EQ(net.probes, 1);

    struct Step {
        const char* what;
        const char* script;
    } steps[] = {
        {"the timer runs out", "window.__fire(); 'x'"},
        {"Try again now", "document.getElementById('retry').click(); 'x'"},
        {"back online", "window.dispatchEvent(new Event('online')); 'x'"},
    };
    for (const auto& step : steps) {
        const int before = net.probes;
        run_js(page, step.script);
        // Each probes at once and, failing, leaves exactly one fresh 5 s timer.
        ASSERT_TRUE(wait_until([&] { return net.probes == before + 1; })) << step.what;
        EXPECT_TRUE(wait_until([&] { return run_js(page, "window.__pending()") == "[5000]"; }))
            << step.what << ": " << run_js(page, "window.__pending()").toStdString();
        EXPECT_EQ(run_js(page, title_js), "Waiting for the internet") << step.what;
    }
    // A click while the timer is pending cancels that timer: still one, not two.
    // The second click aborts the first probe at once, so that probe's end comes before the
    // fresh 5 s timer that the second probe's failure sets.
    run_js(page,
           "window.__held = []; document.getElementById('retry').click(); document.getElementById('retry').click();"
           " 'x'");
    ASSERT_TRUE(wait_until([&] { return run_js(page, "String(window.__held.indexOf(5000) >= 0)") == "true"; }))
        << run_js(page, "JSON.stringify(window.__held)").toStdString();
    EXPECT_EQ(run_js(page, "window.__pending()"), "[5000]");
    start.page()->setUrlRequestInterceptor(nullptr);
}

// A service that takes the connection and never answers: the probe has a 10 s limit, after
// which the page shows the waiting state and retries; until then only the dot's own
// compositor layer animates.
TEST(WebShellGui, StartPageStopsWaitingForAServiceThatNeverAnswers) {
    App& app = test_app();
    g_svc->route("GET", "/api/health", [](const kf::testing::RecordedRequest&) {
        return ScriptedReply{200, "{}", "application/json", std::chrono::milliseconds(30000), false, {}};
    });
    WebWindow start(app, "main-hang-check", "Kelpford");
    QWebEngineScript recorder;
    recorder.setSourceCode(QString::fromLatin1(kTimerRecorder));
    recorder.setInjectionPoint(QWebEngineScript::DocumentCreation);
    recorder.setWorldId(QWebEngineScript::MainWorld);
    start.page()->scripts().insert(recorder);
    const size_t health_before = g_svc->requests_to("/api/health").size();
    start.load_page("index.html");
    auto* page = start.page();
    const QString title_js = "document.getElementById('title') ? document.getElementById('title').textContent : ''";
    ASSERT_TRUE(wait_until([&] { return run_js(page, "window.__pending()") == "[10000]"; }))
        << run_js(page, "window.__pending()").toStdString();
    // The probe has reached the service, which holds it: still connecting.
    ASSERT_TRUE(g_svc->wait_for_requests("/api/health", health_before + 1, std::chrono::seconds(30)));
    EXPECT_EQ(run_js(page, title_js), QString::fromUtf8("Connecting to your team\u2026"));
    const QString dot = "getComputedStyle(document.querySelector('.dot'))";
    EXPECT_EQ(run_js(page, dot + ".animationName"), "pulse");
    EXPECT_EQ(run_js(page, dot + ".willChange"), "opacity");

    run_js(page, "window.__fire(); 'x'");  // the 10 s run out
    ASSERT_TRUE(wait_until([&] { return run_js(page, title_js) == "Waiting for the internet"; }));
    EXPECT_TRUE(wait_until([&] { return run_js(page, "window.__pending()") == "[5000]"; }))
        << run_js(page, "window.__pending()").toStdString();
    EXPECT_EQ(run_js(page, "String(document.getElementById('retry').hidden)"), "false");
    EXPECT_EQ(run_js(page, "document.querySelector('.dot') === null"), "true");

    // The retry probes again, under a fresh limit.
    run_js(page, "window.__fire(); 'x'");
    EXPECT_TRUE(wait_until([&] { return run_js(page, "window.__pending()") == "[10000]"; }));
    EXPECT_EQ(run_js(page, title_js), "Waiting for the internet");
    g_svc->route("GET", "/api/health", [](const kf::testing::RecordedRequest&) { return ScriptedReply{}; });
}

TEST(WebShellGui, PolicyLetsOnlyTheNonceStyleAndTheHashedScriptThrough) {
    App& app = test_app();
    struct Case {
        const char* page;
        const char* ran;      // did the page's inline script run?
        const char* color_b;  // the colour its script sets
    } cases[] = {
        {"csp-check.html", "1", "rgb(4, 5, 6)"},
        {"csp-altered.html", "undefined", "rgb(0, 0, 0)"},
    };
    for (const auto& c : cases) {
        WebWindow w(app, "helper", "Remote Helper");
        w.load_page(c.page);
        auto* page = w.page();
        ASSERT_TRUE(wait_until([&] {
            return run_js(page, "location.pathname + ' ' + document.readyState") ==
                   QString::fromLatin1("/%1 complete").arg(QLatin1String(c.page));
        })) << c.page;
        // The nonce-bearing style element applies; the style attribute in the markup does not.
        EXPECT_EQ(run_js(page, "getComputedStyle(document.getElementById('a')).color"), "rgb(1, 2, 3)") << c.page;
        EXPECT_EQ(run_js(page, "String(window.__ran)"), c.ran) << c.page;
        EXPECT_EQ(run_js(page, "getComputedStyle(document.getElementById('b')).color"), c.color_b) << c.page;
    }
}

TEST(WebShellGui, ShowMainWindowRestoresAMinimisedWindowOnItsPage) {
    App& app = test_app();
    auto* page = main_page();
    WebWindow* main = find_web_window("main");
    const QString site = QString::fromStdString(g_svc->base_url() + "/");
    ASSERT_TRUE(wait_until([&] { return page->url().toString().startsWith(site) && !page->isLoading(); }));
    const QString before = page->url().toString();
    main->showMinimized();
    ASSERT_TRUE(main->isMinimized());
    app.windows.show_main(std::nullopt);
    EXPECT_FALSE(main->isMinimized());
    EXPECT_TRUE(main->isVisible());
    // No signal marks a navigation that never starts: a short look for one.
    wait_until([] { return false; }, 300);
    EXPECT_EQ(page->url().toString(), before);
}

}  // namespace
