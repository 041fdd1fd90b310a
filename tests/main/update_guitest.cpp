// Updates with the real main window and real programs: an automatic check leaves the
// person's window alone, and an installed update is what runs, also after the next login,
// unless it fails to come up there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/runtime.h"
#include "fake_service/fake_service.h"
#include "support/child_process.h"
#include "gui_wait.h"
#include "main/app_context.h"
#include "main/main_window.h"
#include "main/update_checks.h"
#include "update/install.h"
#include "update/release.h"
#include "update/signature.h"
#include "main/web_window.h"
#include "release_fixture.h"
#include "platform/linux/autostart.h"

namespace kf::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeService;
using testing::have_minisign;
using testing::offer_signed_release;
using testing::ScriptedReply;
using testing::wait_exit;

// The application of the window tests: the real main window, with the update settings of the
// feed at `base_url` and the release key `pubkey`. The window outlives each test (it is never
// destroyed), so the application it belongs to does too.
struct WindowedApp {
    App& app;
    WebWindow* main;
    std::shared_ptr<Runtime> runtime;
};
WindowedApp windowed_app(const std::string& base_url, const std::string& pubkey) {
    static AppContext ctx;
    ctx.config.version = std::string(kf::kAppVersion);
    ctx.identity.version = update::running_version();
    ctx.config.plugins = plugin_settings(base_url, pubkey);
    static App app;
    app.context = &ctx;
    auto runtime = std::make_shared<Runtime>();
    runtime->set_main_poster(
        [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); });
    app.services.runtime = runtime;
    if (!find_web_window("main")) create_main_window(app);
    return {app, find_web_window("main"), runtime};
}

// One automatic check on a thread of its own, the event loop running meanwhile (the check asks
// the main thread about the window); true when it ended within `limit_ms`.
bool automatic_check(App& app, int limit_ms) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        check_for_updates(app, false);
        done = true;
    });
    const bool ended = wait_until([&] { return done.load(); }, limit_ms);
    t.join();
    return ended;
}

// The window as the person left it, once the window system has it so.
void show(WebWindow* w) {
    w->showNormal();
    EXPECT_TRUE(wait_until([w] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
}
void put_away(WebWindow* w, const std::function<void(WebWindow*)>& how) {
    how(w);
    EXPECT_TRUE(wait_until([w] { return !w->isVisible() || w->isMinimized(); }));
}

// An automatic check looks at the real main window: while it is on screen nothing is
// fetched; closed or minimised, the check goes ahead.
TEST(UpdatesWithTheRealWindow, AnAutomaticCheckWhileTheWindowIsShownInstallsNothing) {
    ASSERT_NE(qApp, nullptr);
    FakeService svc;
    svc.reply_json("GET", "/desktop/latest.json", 200,
                   (R"({"version":")" + testing::kNewerVersion + R"(","platforms":{")") + update::platform_key() +
                       R"(":{"url":")" + svc.base_url() + R"(/pkg","signature":"dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}}})");
    svc.reply("GET", "/pkg", ScriptedReply{200, "not a package", "application/octet-stream", {}, false, {}});
    const WindowedApp windowed = windowed_app(svc.base_url(), KF_UPDATE_PUBKEY);
    App& app = windowed.app;
    WebWindow* main = windowed.main;
    ASSERT_NE(main, nullptr);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool fetches;
    } cases[] = {
        {"shown", [&] { show(main); }, false},
        {"closed by the person", [&] { put_away(main, [](WebWindow* w) { w->close(); }); }, true},
        {"shown again", [&] { show(main); }, false},
        {"minimised", [&] { put_away(main, [](WebWindow* w) { w->showMinimized(); }); }, true},
        {"put away by the program", [&] { put_away(main, [](WebWindow* w) { w->hide(); }); }, true},
    };
    for (const auto& c : cases) {
        c.arrange();
        svc.clear_requests();
        EXPECT_TRUE(automatic_check(app, 20000)) << c.name;
        EXPECT_EQ(!svc.requests_to("/pkg").empty(), c.fetches) << c.name;
    }
    windowed.runtime->shutdown();
}

// The real main window opened while the package is on its way: the program is not restarted
// under the person's eyes. The checked package stays, and the next check with the window
// closed installs it without fetching it again.
TEST(UpdatesWithTheRealWindow, AWindowOpenedDuringTheDownloadPutsTheInstallOff) {
    ASSERT_NE(qApp, nullptr);
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    fs::path home = fs::temp_directory_path() / ("kf-updwin-" + std::to_string(getpid()));
    fs::remove_all(home);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const auto key = testing::make_fresh_key(home / "key");
    const auto starts = home / "starts.txt";
    FakeService svc;
    offer_signed_release(svc, home / "release", testing::kNewerVersion,
                         {{"bin/kelpford", "#!/bin/sh\necho started >> '" + starts.string() + "'\n"}}, {}, &key);
    std::string package;
    {
        auto read_back = read_file(home / "release" / ("kelpford-" + testing::kNewerVersion + ".tar.gz"));
        ASSERT_TRUE(read_back.ok());
        package = std::move(*read_back);
    }
    std::promise<void> go;
    std::shared_future<void> let_go = go.get_future().share();
    svc.route("GET", "/pkg", [package, let_go](const testing::RecordedRequest&) {
        let_go.wait_for(60s);
        return ScriptedReply{200, package, "application/octet-stream", {}, false, {}};
    });
    const WindowedApp windowed = windowed_app(svc.base_url(), key.pubkey);
    App& app = windowed.app;
    WebWindow* main = windowed.main;
    ASSERT_NE(main, nullptr);
    put_away(main, [](WebWindow* w) { w->hide(); });

    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            check_for_updates(app, false);
            done = true;
        });
        ASSERT_TRUE(wait_until([&] { return !svc.requests_to("/pkg").empty(); }, 20000));
        show(main);
        go.set_value();
        EXPECT_TRUE(wait_until([&] { return done.load(); }, 60000));
        t.join();
    }
    const fs::path data = home / "data" / "com.kelpford.desktop";
    EXPECT_FALSE(fs::exists(starts)) << "installed and restarted with the window on screen";
    EXPECT_FALSE(fs::exists(data / "versions" / "current"));
    EXPECT_TRUE(fs::exists(update::kept_package_path(data / "updates", testing::kNewerVersion)));

    put_away(main, [](WebWindow* w) { w->close(); });
    EXPECT_TRUE(automatic_check(app, 60000));
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u) << "fetched again";
    std::string started;
    if (auto read_back = read_file(starts); read_back.ok()) started = std::move(*read_back);
    EXPECT_EQ(started, "started\n") << "not installed at the next quiet check";
    windowed.runtime->shutdown();
    fs::remove_all(home);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& out) {
    pid_t pid = fork();
    if (pid == 0) {
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        freopen(out.c_str(), "w", stdout);
        freopen("/dev/null", "w", stderr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A child's exit code once it has ended within `limit_ms`, the event loop running meanwhile.
std::optional<int> wait_exit_running_events(pid_t pid, int limit_ms) {
    std::optional<int> code;
    wait_until(
        [&] {
            code = wait_exit(pid, 0ms);
            return code.has_value();
        },
        limit_ms);
    return code;
}

// The process holding the single-instance lock and the program it runs, once one does.
std::optional<std::pair<pid_t, fs::path>> lock_holder(const fs::path& run, std::chrono::milliseconds limit) {
    auto lock = run / ("com.kelpford.desktop-" + std::to_string(getuid())) / "instance.lock";
    std::optional<std::pair<pid_t, fs::path>> holder;
    wait_until(
        [&] {
            std::ifstream in(lock);
            long pid = 0;
            if (!(in >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
            std::error_code ec;
            auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (ec) return false;
            holder = std::make_pair(static_cast<pid_t>(pid), exe);
            return true;
        },
        static_cast<int>(limit.count()));
    return holder;
}

void end_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!wait_until([pid] { return ::kill(pid, 0) != 0; }, 5000)) ::kill(pid, SIGKILL);
}

std::string text_of(const fs::path& file) {
    auto read_back = read_file(file);
    return read_back.ok() ? std::move(*read_back) : std::string();
}

// A home of its own for the real programs of one test: their settings, data and runtime
// folders, and the environment that points them there.
struct ProgramHome {
    // Short: the socket's whole path must fit a local socket address.
    explicit ProgramHome(const std::string& prefix)
        : home(fs::temp_directory_path() / (prefix + std::to_string(getpid()))) {
        fs::remove_all(home);
        fs::create_directories(run());
        fs::permissions(run(), fs::perms::owner_all);
    }
    // The engine's helper processes of a program just ended may still write their caches here
    // for a moment: the folder goes once they have, without throwing from a destructor.
    ~ProgramHome() {
        std::error_code ec;
        wait_until([&] { return fs::remove_all(home, ec), !ec; }, 30000);
    }
    fs::path run() const { return home / "run"; }
    fs::path data() const { return home / "data" / "com.kelpford.desktop"; }
    fs::path versions() const { return data() / "versions"; }
    fs::path marker() const { return home / "started.txt"; }

    fs::path home;
    std::vector<std::pair<std::string, std::string>> env{
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_RUNTIME_DIR", run().string()},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
    };

    // The start script of a version: it notes its start with its arguments, then does `then`.
    std::string program(const std::string& version, const std::string& then) const {
        return "#!/bin/sh\necho \"" + version + " $*\" >> '" + marker().string() + "'\n" + then;
    }
    // A version put in place as an update leaves it, private to this user, made the installed
    // one when `make_current`.
    void install_by_hand(const std::string& version, const std::string& then, bool make_current) const {
        const fs::path bin = versions() / version / "bin";
        fs::create_directories(bin);
        for (const auto& d : {data(), versions(), versions() / version, bin}) fs::permissions(d, fs::perms::owner_all);
        ASSERT_TRUE(atomic_write_file(bin / "kelpford", program(version, then), 0755));
        if (make_current) {
            ASSERT_TRUE(update::switch_current(versions(), version));
        }
    }
    // The running program's stand-in updates to the release `svc` offers: true once it has
    // handed over and ended; `said` is what it printed.
    bool update_with_driver(const FakeService& svc, std::string& said) {
        const auto started_at = std::chrono::steady_clock::now();
        pid_t old = spawn({KF_UPDATE_DRIVER, svc.base_url()}, env, home / "driver.txt");
        auto code = wait_exit(old, 100s);
        took = std::chrono::steady_clock::now() - started_at;
        said = text_of(home / "driver.txt");
        return code == std::optional<int>(0);
    }
    std::chrono::steady_clock::duration took{};  // by the last update
};

const std::string kRunsTheProgram = "exec '" KF_APP_EXE "' \"$@\"\n";

// The whole road with real programs: the running program installs a release signed by a
// key made for the test; the new program, the real Kelpford, starts, and only once it says it
// is fully up does the old one end. That holds also for a release whose start script runs the
// program as its child instead of in its own place: the hand-over comes when the program is
// up, not after a wait for a process that never takes the lock itself. The autostart entry
// then names the launcher program, and running it as a login does starts the installed
// version.
TEST(UpdatesWithRealPrograms, TheInstalledVersionTakesOverAndIsWhatALoginStarts) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs gio to launch the entry";
    struct Case {
        const char* name;
        std::string runs;  // how the release's start script runs the program
    } cases[] = {
        {"in its own place", kRunsTheProgram},
        {"as its child", "'" KF_APP_EXE "' \"$@\"\n"},
    };
    for (const auto& c : cases) {
        ProgramHome h("kf-upd-");
        const auto key = testing::make_fresh_key(h.home / "key");
        h.env.emplace_back("KF_TEST_UPDATE_PUBKEY", key.pubkey);
        // Far beyond any start on a busy computer: a hand-over that waits it out is late.
        h.env.emplace_back("KF_TEST_TAKEOVER_MS", "120000");
        // The first start switched start-at-login on, naming the program it was.
        setenv("XDG_CONFIG_HOME", (h.home / "config").c_str(), 1);
        platform::XdgAutostart autostart("com.kelpford.desktop", KF_UPDATE_DRIVER);
        ASSERT_TRUE(autostart.enable());
        const fs::path entry = *autostart.entry_path();

        // The release's program notes its start, then runs the real Kelpford.
        FakeService svc;
        offer_signed_release(svc, h.home / "release", testing::kNewerVersion,
                             {{"bin/kelpford", h.program(testing::kNewerVersion, c.runs)}}, {}, &key);
        std::string said;
        EXPECT_TRUE(h.update_with_driver(svc, said)) << c.name << ": the old program did not end well: " << said;
        EXPECT_EQ(said.find("still running"), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(said.find("Update failed"), std::string::npos) << c.name << ": " << said;
        EXPECT_LT(h.took, 90s) << c.name
                               << ": the old program waited out the hand-over instead of hearing from the new";

        EXPECT_EQ(fs::read_symlink(h.versions() / "current"), fs::path(testing::kNewerVersion)) << c.name;
        auto holder = lock_holder(h.run(), 5s);
        ASSERT_TRUE(holder) << c.name << ": nobody holds the single-instance lock after the update";
        EXPECT_EQ(holder->second, fs::canonical(KF_APP_EXE)) << c.name;
        std::string started = text_of(h.marker());
        EXPECT_EQ(started.substr(0, started.find('\n')), (testing::kNewerVersion + " --hidden"))
            << c.name << ": " << started;

        // The autostart entry names the launcher program (outside the versions folder),
        // still switched on; the new program wrote it once it ran.
        std::string text;
        wait_until(
            [&] {
                text = text_of(entry);
                return text.find(KF_APP_EXE) != std::string::npos;
            },
            10000);
        EXPECT_NE(text.find("Exec=\"" KF_APP_EXE "\" --hidden"), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(autostart.state(), std::optional<bool>(true)) << c.name;
        end_process(holder->first);

        // The next login: the session runs the entry's command.
        fs::remove(h.marker());
        std::vector<std::string> login{"gio", "launch", entry.string()};
        pid_t launcher_pid = spawn(login, h.env, h.home / "login.txt");
        wait_exit(launcher_pid, 10s);
        auto again = lock_holder(h.run(), 30s);
        ASSERT_TRUE(again) << c.name << ": the login started nothing that holds the lock";
        EXPECT_EQ(again->second, fs::canonical(KF_APP_EXE)) << c.name;
        started = text_of(h.marker());
        EXPECT_EQ(started.substr(0, started.find('\n')), (testing::kNewerVersion + " --hidden"))
            << c.name << ": the login did not start the installed version";
        end_process(again->first);
    }
}

// A version an update left without seeing it come up (the updating program was stopped
// during the hand-over) is not what the next start runs: that is the version that came up,
// and it records the other as failed so that nothing starts it again.
TEST(UpdatesWithRealPrograms, TheNextStartRunsTheVersionThatCameUp) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ProgramHome h("kf-unf-");
    h.install_by_hand(testing::kNewerVersion, kRunsTheProgram, true);
    h.install_by_hand(testing::kNewestVersion, kRunsTheProgram, false);  // never came up

    pid_t first = spawn({KF_APP_EXE, "--hidden"}, h.env, h.home / "first.txt");
    auto holder = lock_holder(h.run(), 30s);
    ASSERT_TRUE(holder) << "the start did not come up";
    EXPECT_TRUE(wait_until([&] { return update::version_failed(h.versions(), testing::kNewestVersion); }, 30000))
        << "the unfinished version is not recorded as failed";
    EXPECT_EQ(text_of(h.marker()), (testing::kNewerVersion + " --hidden\n"));
    EXPECT_EQ(fs::read_symlink(h.versions() / "current"), fs::path(testing::kNewerVersion));
    end_process(holder->first);
    wait_exit(first, 10s);
}

// The data folder deleted (by hand, by a clean-up tool): the menu entry, the link handler
// and the login entry that the real program wrote still start Kelpford. That holds whoever
// wrote them: the program the person installed, which handed over to the installed version
// at its start, or a version that runs from inside the versions folder since an update handed
// over to it (the real program's file there, as an update unpacks it).
TEST(UpdatesWithRealPrograms, TheDesktopEntriesOutliveTheDataFolder) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs gio to launch the entries";
    struct Writer {
        const char* name;
        // Puts the version in place; returns the program to start and what its environment adds.
        std::function<std::pair<fs::path, std::vector<std::pair<std::string, std::string>>>(ProgramHome&)> arrange;
    } writers[] = {
        {"the program the person installed",
         [](ProgramHome& h) {
             // An installed version that came up before, which the program hands over to at start.
             h.install_by_hand(testing::kNewerVersion, kRunsTheProgram, true);
             return std::make_pair(fs::path(KF_APP_EXE), std::vector<std::pair<std::string, std::string>>{});
         }},
        {"a version an update handed over to",
         [](ProgramHome& h) {
             // The real program's own file inside the versions folder (a second name for the
             // built program, or a copy where the temporary folder is another file system),
             // started as the hand-over starts it.
             const fs::path bin = h.versions() / testing::kRunningVersion / "bin";
             fs::create_directories(bin);
             for (const auto& d : {h.data(), h.versions(), h.versions() / testing::kRunningVersion, bin})
                 fs::permissions(d, fs::perms::owner_all);
             std::error_code linked;
             fs::create_hard_link(KF_APP_EXE, bin / "kelpford", linked);
             if (linked) fs::copy_file(KF_APP_EXE, bin / "kelpford");
             EXPECT_TRUE(update::switch_current(h.versions(), testing::kRunningVersion));
             return std::make_pair(bin / "kelpford", std::vector<std::pair<std::string, std::string>>{
                                                         {kHandedOverVariable, "1"}, {kOriginVariable, KF_APP_EXE}});
         }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        ProgramHome h("kf-ent-");
        auto [program, extra] = w.arrange(h);
        auto env = h.env;
        env.insert(env.end(), extra.begin(), extra.end());

        // The first start writes the login entry and the menu and link entry.
        pid_t first = spawn({program.string()}, env, h.home / "first.txt");
        auto holder = lock_holder(h.run(), 30s);
        ASSERT_TRUE(holder) << "the first start did not come up";
        const fs::path login_entry = h.home / "config" / "autostart" / "com.kelpford.desktop.desktop";
        const fs::path menu_entry = h.home / "data" / "applications" / "com.kelpford.desktop.desktop";
        EXPECT_TRUE(wait_until([&] { return fs::exists(login_entry) && fs::exists(menu_entry); }, 30000));
        if (program == fs::path(KF_APP_EXE)) {
            const std::string started = text_of(h.marker());
            EXPECT_EQ(started.substr(0, started.find('\n')), (testing::kNewerVersion + " "))
                << "the start did not hand over to the installed version";
        } else {
            EXPECT_EQ(holder->second, program) << "the version in the versions folder is not what runs";
        }
        end_process(holder->first);
        wait_exit(first, 10s);

        fs::remove_all(h.data());
        struct Case {
            const char* name;
            std::vector<std::string> command;
        } cases[] = {
            {"the menu entry", {"gio", "launch", menu_entry.string()}},
            {"a link", {"gio", "launch", menu_entry.string(), "kelpford://enroll?code=KP-ABCDE-FGHJK"}},
            {"the login entry", {"gio", "launch", login_entry.string()}},
        };
        for (const auto& c : cases) {
            pid_t launcher = spawn(c.command, h.env, h.home / "launch.txt");
            auto rc = wait_exit(launcher, 20s);
            EXPECT_EQ(rc, std::optional<int>(0)) << c.name;
            auto running = lock_holder(h.run(), 30s);
            ASSERT_TRUE(running) << c.name << " started nothing that holds the lock";
            EXPECT_EQ(running->second, fs::canonical(KF_APP_EXE)) << c.name;
            end_process(running->first);
        }
    }
}

// The desktop's notification service on the session bus, as the real program finds it: it
// records every notification shown.
class NotificationService final : public QDBusVirtualObject {
public:
    NotificationService() {
        auto bus = QDBusConnection::sessionBus();
        registered_ = bus.registerService(kName) && bus.registerVirtualObject(kPath, this);
    }
    ~NotificationService() override {
        auto bus = QDBusConnection::sessionBus();
        bus.unregisterObject(kPath);
        bus.unregisterService(kName);
    }
    bool registered() const { return registered_; }
    std::vector<std::pair<std::string, std::string>> shown() {
        std::lock_guard lk(mu_);
        return shown_;
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (m.member() != "Notify" || m.arguments().size() < 5) return false;
        std::lock_guard lk(mu_);
        shown_.emplace_back(m.arguments()[3].toString().toStdString(), m.arguments()[4].toString().toStdString());
        bus.send(m.createReply(QVariant::fromValue(static_cast<uint>(shown_.size()))));
        return true;
    }

private:
    static constexpr const char* kName = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    bool registered_ = false;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> shown_;
};

// A release that never comes up at its hand-over (its program dies once it holds the
// single-instance lock, crashes at every start, or hangs before taking the lock) leaves the
// person with Kelpford: the updating program stays, and the next login, through the real
// launcher program, runs the version that came up and never the failed one.
TEST(UpdatesWithRealPrograms, AReleaseThatNeverComesUpLeavesTheLoginToTheVersionThatCameUp) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    struct Case {
        const char* name;
        std::string then;  // what the release's start script does after noting its start
    } cases[] = {
        {"dies once it holds the lock", "exec '" KF_UPDATE_DRIVER "' --abort-after-lock\n"},
        {"crashes at every start", "kill -SEGV $$\n"},
        {"hangs before taking the lock", "exec sleep 600\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramHome h("kf-nup-");
        const auto key = testing::make_fresh_key(h.home / "key");
        h.env.emplace_back("KF_TEST_UPDATE_PUBKEY", key.pubkey);
        h.env.emplace_back("KF_TEST_TAKEOVER_MS", "5000");  // the hang is waited out this long
        // The version an earlier update installed, and which came up: the real program.
        h.install_by_hand(testing::kNewerVersion, kRunsTheProgram, true);
        FakeService svc;
        offer_signed_release(svc, h.home / "release", testing::kNewestVersion,
                             {{"bin/kelpford", h.program(testing::kNewestVersion, c.then)}}, {}, &key);
        std::string said;
        EXPECT_FALSE(h.update_with_driver(svc, said)) << "the updating program ended: " << said;
        EXPECT_NE(said.find("still running, lock held"), std::string::npos) << said;
        EXPECT_NE(said.find("notify: Update failed"), std::string::npos) << said;
        EXPECT_EQ(fs::read_symlink(h.versions() / "current"), fs::path(testing::kNewerVersion));
        EXPECT_EQ(text_of(h.marker()), (testing::kNewestVersion + " --hidden\n"));

        // The next login runs the launcher (the login entry names it).
        fs::remove(h.marker());
        pid_t login = spawn({KF_APP_EXE, "--hidden"}, h.env, h.home / "login.txt");
        EXPECT_EQ(wait_exit_running_events(login, 150000), std::optional<int>(0));
        auto running = lock_holder(h.run(), 30s);
        ASSERT_TRUE(running) << "nothing runs after the login";
        EXPECT_EQ(running->second, fs::canonical(KF_APP_EXE));
        EXPECT_EQ(text_of(h.marker()), (testing::kNewerVersion + " --hidden\n"))
            << "the login did not start the version that came up, and only that";
        end_process(running->first);
    }
}

// A release that came up at its hand-over and crashes at every later start, once it holds the
// single-instance lock (as a release that breaks on what its first run left behind would):
// the next login does not end without Kelpford. The launcher sees the crash, records the
// version as failed, goes back to the version that came up before it and starts that one,
// which tells the person. No later login starts the failed version again.
TEST(UpdatesWithRealPrograms, AVersionThatCrashesAtALaterStartGivesWayToTheOneThatCameUp) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    NotificationService notifications;
    ASSERT_TRUE(notifications.registered()) << "needs a session bus (run under dbus-run-session)";
    ProgramHome h("kf-crash-");
    const auto key = testing::make_fresh_key(h.home / "key");
    h.env.emplace_back("KF_TEST_UPDATE_PUBKEY", key.pubkey);
    h.env.emplace_back("KF_TEST_TAKEOVER_MS", "120000");
    const fs::path ran = h.home / (testing::kNewestVersion + "-ran");
    struct Release {
        std::string version;
        std::string then;
    } releases[] = {
        {testing::kNewerVersion, kRunsTheProgram},
        {testing::kNewestVersion, "if [ -e '" + ran.string() +
                                      "' ]; then exec '" KF_UPDATE_DRIVER "' --abort-after-lock; fi\n: > '" +
                                      ran.string() + "'\n" + kRunsTheProgram},
    };
    // Two updates, each handed over to a release that comes up.
    for (const auto& r : releases) {
        FakeService svc;
        offer_signed_release(svc, h.home / ("release-" + std::string(r.version)), r.version,
                             {{"bin/kelpford", h.program(r.version, r.then)}}, {}, &key);
        std::string said;
        ASSERT_TRUE(h.update_with_driver(svc, said)) << r.version << ": " << said;
        EXPECT_EQ(fs::read_symlink(h.versions() / "current"), fs::path(r.version));
        auto holder = lock_holder(h.run(), 5s);
        ASSERT_TRUE(holder) << r.version << " did not come up";
        end_process(holder->first);
    }
    EXPECT_EQ(text_of(h.marker()), (testing::kNewerVersion + " --hidden\n" + testing::kNewestVersion + " --hidden\n"));

    // The next login runs the launcher (the login entry names it).
    fs::remove(h.marker());
    pid_t login = spawn({KF_APP_EXE, "--hidden"}, h.env, h.home / "login.txt");
    EXPECT_EQ(wait_exit_running_events(login, 150000), std::optional<int>(0)) << "the login ended without Kelpford";
    EXPECT_EQ(text_of(h.marker()), (testing::kNewestVersion + " --hidden\n" + testing::kNewerVersion + " --hidden\n"));
    EXPECT_TRUE(update::version_failed(h.versions(), testing::kNewestVersion));
    EXPECT_EQ(fs::read_symlink(h.versions() / "current"), fs::path(testing::kNewerVersion));
    auto running = lock_holder(h.run(), 30s);
    ASSERT_TRUE(running) << "nothing runs after the login";
    EXPECT_EQ(running->second, fs::canonical(KF_APP_EXE));
    const std::pair<std::string, std::string> update_failed{"Update failed",
                                                            "Couldn't install the update. It will try again later."};
    EXPECT_TRUE(wait_until(
        [&] {
            auto shown = notifications.shown();
            return std::find(shown.begin(), shown.end(), update_failed) != shown.end();
        },
        30000))
        << "the person was not told";
    // The version that ran in its place tidies the failed one away; it came up at a start of
    // its own, so it is the one to go back to from now on.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(h.versions() / testing::kNewestVersion); }, 30000));
    EXPECT_TRUE(update::version_good(h.versions(), testing::kNewerVersion));
    end_process(running->first);

    // The login after that starts the version that came up, and only that.
    fs::remove(h.marker());
    login = spawn({KF_APP_EXE, "--hidden"}, h.env, h.home / "login.txt");
    EXPECT_EQ(wait_exit_running_events(login, 150000), std::optional<int>(0));
    EXPECT_EQ(text_of(h.marker()), (testing::kNewerVersion + " --hidden\n"));
    running = lock_holder(h.run(), 30s);
    ASSERT_TRUE(running);
    end_process(running->first);
}

}  // namespace
}  // namespace kf::shell
