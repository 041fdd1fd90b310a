// Updates with the real main window and real programs: an automatic check leaves the
// person's window alone, and an installed update is what runs, also after the next login.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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

// An automatic check looks at the real main window: while it is on screen nothing is
// fetched; closed or minimised, the check goes ahead.
TEST(UpdatesWithTheRealWindow, AnAutomaticCheckWhileTheWindowIsShownInstallsNothing) {
    ASSERT_NE(qApp, nullptr);
    FakeService svc;
    svc.reply_json("GET", "/desktop/latest.json", 200,
                   R"({"version":"1.3.0","platforms":{")" + update::platform_key() + R"(":{"url":")" + svc.base_url() +
                       R"(/pkg","signature":"dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}}})");
    svc.reply("GET", "/pkg", ScriptedReply{200, "not a package", "application/octet-stream", {}, false, {}});
    static AppContext ctx;
    ctx.config.version = std::string(kf::kAppVersion);
    ctx.identity.version = update::running_version();
    ctx.config.plugins = plugin_settings(svc.base_url(), KF_UPDATE_PUBKEY);
    static App app;
    app.context = &ctx;
    auto runtime = std::make_shared<Runtime>();
    runtime->set_main_poster(
        [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); });
    app.services.runtime = runtime;
    if (!find_web_window("main")) create_main_window(app);
    WebWindow* main = find_web_window("main");
    ASSERT_NE(main, nullptr);

    auto automatic_check = [&] {
        svc.clear_requests();
        std::atomic<bool> done{false};
        std::thread t([&] {
            check_for_updates(app, false);
            done = true;
        });
        bool ended = wait_until([&] { return done.load(); }, 20000);
        t.join();
        EXPECT_TRUE(ended);
        return !svc.requests_to("/pkg").empty();
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool fetches;
    } cases[] = {
        {"shown", [&] { main->showNormal(); }, false},
        {"closed by the person", [&] { main->close(); }, true},
        {"shown again", [&] { main->showNormal(); }, false},
        {"minimised", [&] { main->showMinimized(); }, true},
        {"put away by the program", [&] { main->hide(); }, true},
    };
    for (const auto& c : cases) {
        c.arrange();
        wait_until([] { return false; }, 300);  // let the window system settle
        EXPECT_EQ(automatic_check(), c.fetches) << c.name;
    }
    runtime->shutdown();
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
    offer_signed_release(svc, home / "release", "1.3.0",
                         {{"bin/kelpford", "#!/bin/sh\necho started >> '" + starts.string() + "'\n"}}, {}, &key);
    std::string package;
    {
        auto read_back = read_file(home / "release" / "kelpford-1.3.0.tar.gz");
        ASSERT_TRUE(read_back.ok());
        package = std::move(*read_back);
    }
    std::promise<void> go;
    std::shared_future<void> let_go = go.get_future().share();
    svc.route("GET", "/pkg", [package, let_go](const testing::RecordedRequest&) {
        let_go.wait_for(60s);
        return ScriptedReply{200, package, "application/octet-stream", {}, false, {}};
    });
    static AppContext ctx;
    ctx.config.version = std::string(kf::kAppVersion);
    ctx.identity.version = update::running_version();
    ctx.config.plugins = plugin_settings(svc.base_url(), key.pubkey);
    static App app;
    app.context = &ctx;
    auto runtime = std::make_shared<Runtime>();
    runtime->set_main_poster(
        [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); });
    app.services.runtime = runtime;
    if (!find_web_window("main")) create_main_window(app);
    WebWindow* main = find_web_window("main");
    ASSERT_NE(main, nullptr);
    main->hide();
    wait_until([] { return false; }, 300);

    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            check_for_updates(app, false);
            done = true;
        });
        ASSERT_TRUE(wait_until([&] { return !svc.requests_to("/pkg").empty(); }, 20000));
        main->showNormal();
        wait_until([] { return false; }, 300);  // let the window system settle
        go.set_value();
        EXPECT_TRUE(wait_until([&] { return done.load(); }, 60000));
        t.join();
    }
    const fs::path data = home / "data" / "com.kelpford.desktop";
    EXPECT_FALSE(fs::exists(starts)) << "installed and restarted with the window on screen";
    EXPECT_FALSE(fs::exists(data / "versions" / "current"));
    EXPECT_TRUE(fs::exists(update::kept_package_path(data / "updates", "1.3.0")));

    main->close();
    wait_until([] { return false; }, 300);
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            check_for_updates(app, false);
            done = true;
        });
        EXPECT_TRUE(wait_until([&] { return done.load(); }, 60000));
        t.join();
    }
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u) << "fetched again";
    std::string started;
    if (auto read_back = read_file(starts); read_back.ok()) started = std::move(*read_back);
    EXPECT_EQ(started, "started\n") << "not installed at the next quiet check";
    runtime->shutdown();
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

// The process holding the single-instance lock and the program it runs, once one does.
std::optional<std::pair<pid_t, fs::path>> lock_holder(const fs::path& run, std::chrono::milliseconds limit) {
    auto lock = run / ("com.kelpford.desktop-" + std::to_string(getuid())) / "instance.lock";
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(lock);
        long pid = 0;
        if (in >> pid && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) {
            std::error_code ec;
            auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec) return std::make_pair(static_cast<pid_t>(pid), exe);
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

void end_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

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
        const char* runs;  // how the release's start script runs the program
    } cases[] = {
        {"in its own place", "exec '" KF_APP_EXE "' \"$@\"\n"},
        {"as its child", "'" KF_APP_EXE "' \"$@\"\n"},
    };
    for (const auto& c : cases) {
        // Short: the socket's whole path must fit a local socket address.
        fs::path home = fs::temp_directory_path() / ("kf-upd-" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        const fs::path marker = home / "started.txt";
        const auto key = testing::make_fresh_key(home / "key");
        const std::vector<std::pair<std::string, std::string>> env{
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
            {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
            {"KF_TEST_UPDATE_PUBKEY", key.pubkey},
            // Far beyond any start on a busy computer: a hand-over that waits it out is late.
            {"KF_TEST_TAKEOVER_MS", "120000"},
        };
        // The first start switched start-at-login on, naming the program it was.
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        platform::XdgAutostart autostart("com.kelpford.desktop", KF_UPDATE_DRIVER);
        ASSERT_TRUE(autostart.enable());
        const fs::path entry = *autostart.entry_path();

        // The release's program notes its start, then runs the real Kelpford.
        FakeService svc;
        offer_signed_release(svc, home / "release", "1.3.0",
                             {{"bin/kelpford", "#!/bin/sh\necho \"1.3.0 $*\" >> '" + marker.string() + "'\n" + c.runs}},
                             {}, &key);
        const auto started_at = std::chrono::steady_clock::now();
        pid_t old = spawn({KF_UPDATE_DRIVER, svc.base_url()}, env, home / "driver.txt");
        auto code = wait_exit(old, 100s);
        const auto took = std::chrono::steady_clock::now() - started_at;
        std::string said;
        if (auto read_back = read_file(home / "driver.txt"); read_back.ok()) said = std::move(*read_back);
        ASSERT_TRUE(code.has_value()) << c.name << ": the old program did not end: " << said;
        EXPECT_EQ(*code, 0) << c.name << ": " << said;
        EXPECT_EQ(said.find("still running"), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(said.find("Update failed"), std::string::npos) << c.name << ": " << said;
        EXPECT_LT(took, 90s) << c.name << ": the old program waited out the hand-over instead of hearing from the new";

        const fs::path versions = home / "data" / "com.kelpford.desktop" / "versions";
        EXPECT_EQ(fs::read_symlink(versions / "current"), fs::path("1.3.0")) << c.name;
        auto holder = lock_holder(home / "run", 5s);
        ASSERT_TRUE(holder) << c.name << ": nobody holds the single-instance lock after the update";
        EXPECT_EQ(holder->second, fs::canonical(KF_APP_EXE)) << c.name;
        std::string started;
        if (auto read_back = read_file(marker); read_back.ok()) started = std::move(*read_back);
        EXPECT_EQ(started.substr(0, started.find('\n')), "1.3.0 --hidden") << c.name << ": " << started;

        // The autostart entry names the launcher program (outside the versions folder),
        // still switched on; the new program wrote it once it ran.
        std::string text;
        for (int i = 0; i < 100; ++i) {
            if (auto read_back = read_file(entry); read_back.ok()) text = std::move(*read_back);
            if (text.find(KF_APP_EXE) != std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_NE(text.find("Exec=\"" KF_APP_EXE "\" --hidden"), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(autostart.state(), std::optional<bool>(true)) << c.name;
        end_process(holder->first);

        // The next login: the session runs the entry's command.
        fs::remove(marker);
        std::vector<std::string> login{"gio", "launch", entry.string()};
        pid_t launcher_pid = spawn(login, env, home / "login.txt");
        wait_exit(launcher_pid, 10s);
        auto again = lock_holder(home / "run", 30s);
        ASSERT_TRUE(again) << c.name << ": the login started nothing that holds the lock";
        EXPECT_EQ(again->second, fs::canonical(KF_APP_EXE)) << c.name;
        if (auto read_back = read_file(marker); read_back.ok()) started = std::move(*read_back);
        EXPECT_EQ(started.substr(0, started.find('\n')), "1.3.0 --hidden")
            << c.name << ": the login did not start the installed version";
        end_process(again->first);
        fs::remove_all(home);
    }
}

// A version an update left without seeing it come up (the updating program was stopped
// during the hand-over) is not what the next start runs: that is the version that came up,
// and it records the other as failed so that nothing starts it again.
TEST(UpdatesWithRealPrograms, TheNextStartRunsTheVersionThatCameUp) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    fs::path home = fs::temp_directory_path() / ("kf-unf-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const std::vector<std::pair<std::string, std::string>> env{
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
    };
    const fs::path data = home / "data" / "com.kelpford.desktop";
    const fs::path versions = data / "versions";
    const fs::path marker = home / "started.txt";
    for (const char* v : {"1.3.0", "1.4.0"}) {
        fs::create_directories(versions / v / "bin");
        for (const auto& d : {data, versions, versions / v, versions / v / "bin"})
            fs::permissions(d, fs::perms::owner_all);
        ASSERT_TRUE(atomic_write_file(versions / v / "bin" / "kelpford",
                                      "#!/bin/sh\necho \"" + std::string(v) + "\" >> '" + marker.string() +
                                          "'\nexec '" KF_APP_EXE "' \"$@\"\n",
                                      0755));
    }
    ASSERT_TRUE(update::switch_current(versions, "1.3.0"));  // 1.4.0 never came up

    pid_t first = spawn({KF_APP_EXE, "--hidden"}, env, home / "first.txt");
    auto holder = lock_holder(home / "run", 30s);
    ASSERT_TRUE(holder) << "the start did not come up";
    EXPECT_TRUE(wait_until([&] { return update::version_failed(versions, "1.4.0"); }, 30000))
        << "the unfinished version is not recorded as failed";
    std::string started;
    if (auto read_back = read_file(marker); read_back.ok()) started = std::move(*read_back);
    EXPECT_EQ(started, "1.3.0\n");
    EXPECT_EQ(fs::read_symlink(versions / "current"), fs::path("1.3.0"));
    end_process(holder->first);
    wait_exit(first, 10s);
    fs::remove_all(home);
}

// The data folder deleted (by hand, by a clean-up tool): the menu entry, the link handler
// and the login entry that the real program wrote still start Kelpford.
TEST(UpdatesWithRealPrograms, TheDesktopEntriesOutliveTheDataFolder) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs gio to launch the entries";
    fs::path home = fs::temp_directory_path() / ("kf-ent-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const std::vector<std::pair<std::string, std::string>> env{
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
    };
    // An installed version that came up before, which the program hands over to at start.
    const fs::path data = home / "data" / "com.kelpford.desktop";
    const fs::path versions = data / "versions";
    const fs::path marker = home / "started.txt";
    fs::create_directories(versions / "1.3.0" / "bin");
    for (const auto& d : {data, versions, versions / "1.3.0", versions / "1.3.0" / "bin"})
        fs::permissions(d, fs::perms::owner_all);
    ASSERT_TRUE(atomic_write_file(
        versions / "1.3.0" / "bin" / "kelpford",
        "#!/bin/sh\necho \"1.3.0 $*\" >> '" + marker.string() + "'\nexec '" KF_APP_EXE "' \"$@\"\n", 0755));
    ASSERT_TRUE(update::switch_current(versions, "1.3.0"));

    // The first start writes the login entry and the menu and link entry.
    pid_t first = spawn({KF_APP_EXE}, env, home / "first.txt");
    auto holder = lock_holder(home / "run", 30s);
    ASSERT_TRUE(holder) << "the first start did not come up";
    const fs::path login_entry = home / "config" / "autostart" / "com.kelpford.desktop.desktop";
    const fs::path menu_entry = home / "data" / "applications" / "com.kelpford.desktop.desktop";
    EXPECT_TRUE(wait_until([&] { return fs::exists(login_entry) && fs::exists(menu_entry); }, 30000));
    std::string started;
    if (auto read_back = read_file(marker); read_back.ok()) started = std::move(*read_back);
    EXPECT_EQ(started.substr(0, started.find('\n')), "1.3.0 ")
        << "the start did not hand over to the installed version";
    end_process(holder->first);
    wait_exit(first, 10s);

    fs::remove_all(data);
    struct Case {
        const char* name;
        std::vector<std::string> command;
    } cases[] = {
        {"the menu entry", {"gio", "launch", menu_entry.string()}},
        {"a link", {"gio", "launch", menu_entry.string(), "kelpford://enroll?code=KP-ABCDE-FGHJK"}},
        {"the login entry", {"gio", "launch", login_entry.string()}},
    };
    for (const auto& c : cases) {
        pid_t launcher = spawn(c.command, env, home / "launch.txt");
        auto rc = wait_exit(launcher, 20s);
        EXPECT_EQ(rc, std::optional<int>(0)) << c.name;
        auto running = lock_holder(home / "run", 30s);
        ASSERT_TRUE(running) << c.name << " started nothing that holds the lock";
        EXPECT_EQ(running->second, fs::canonical(KF_APP_EXE)) << c.name;
        end_process(running->first);
        for (int i = 0; i < 100 && ::kill(running->first, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
    fs::remove_all(home);
}

}  // namespace
}  // namespace kf::shell
