// Update checks against the fake service: what a manual check tells the person, and that
// automatic checks stay quiet and never install while they must not.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "build_config.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "fake_service/fake_service.h"
#include "package_fixture.h"
#include "main/app_context.h"
#include "main/shell_parts.h"
#include "main/updater.h"

namespace kf::shell {
namespace {

using testing::FakeService;
using testing::ScriptedReply;

class RecordingNotifier : public platform::Notifier {
public:
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lk(mu);
        shown.push_back({title, body});
    }
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lk(mu);
        return shown;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> shown;
};

struct UpdateFixture : ::testing::Test {
    FakeService svc;
    AppContext ctx;
    App app;
    std::shared_ptr<RecordingNotifier> notes = std::make_shared<RecordingNotifier>();
    std::filesystem::path home;

    void SetUp() override {
        home = std::filesystem::temp_directory_path() / ("kf-updates-" + std::to_string(::getpid()));
        std::filesystem::remove_all(home);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        ctx.config.version = "1.2.0";
        ctx.identity.version = *parse_semver("1.2.0");
        ctx.config.plugins = plugin_settings(svc.base_url(), KF_UPDATE_PUBKEY);
        app.context = &ctx;
        app.services.runtime = std::make_shared<Runtime>();
        app.services.notifier = notes;
    }
    void TearDown() override {
        app.services.runtime->shutdown();
        std::filesystem::remove_all(home);
    }
    void manifest(const std::string& version, const std::string& url) {
        svc.reply_json("GET", "/desktop/latest.json", 200,
                       R"({"version":")" + version + R"(","platforms":{")" + update::platform_key() +
                           R"(":{"url":")" + url + R"(","signature":"dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}}})");
    }
};

TEST_F(UpdateFixture, ManualCheckTellsEveryOutcome) {
    manifest("1.2.0", svc.base_url() + "/pkg");
    check_for_updates(app, true);
    ASSERT_EQ(notes->all().size(), 1u);
    EXPECT_EQ(notes->all()[0], (std::pair<std::string, std::string>{"You're up to date",
                                                                     "Kelpford 1.2.0 is the latest version."}));

    svc.route("GET", "/desktop/latest.json", [](const testing::RecordedRequest&) {
        return ScriptedReply{500, "{}", "application/json", {}, false, {}};
    });
    check_for_updates(app, true);
    ASSERT_EQ(notes->all().size(), 2u);
    EXPECT_EQ(notes->all()[1], (std::pair<std::string, std::string>{"Couldn't check for updates",
                                                                     "Check your internet connection and try again."}));

    svc.route("GET", "/desktop/latest.json", [](const testing::RecordedRequest&) {
        return ScriptedReply{200, "{\"version\": 1.3", "application/json", {}, false, {}};
    });
    check_for_updates(app, true);
    ASSERT_EQ(notes->all().size(), 3u);
    EXPECT_EQ(notes->all()[2].first, "Couldn't check for updates");

    // Nobody answering at all (no connection).
    svc.stop();
    check_for_updates(app, true);
    ASSERT_EQ(notes->all().size(), 4u);
    EXPECT_EQ(notes->all()[3], (std::pair<std::string, std::string>{"Couldn't check for updates",
                                                                     "Check your internet connection and try again."}));
}

TEST_F(UpdateFixture, TwoQuickManualChecksEachReport) {
    manifest("1.2.0", svc.base_url() + "/pkg");
    auto first = std::async(std::launch::async, [&] { check_for_updates(app, true); });
    auto second = std::async(std::launch::async, [&] { check_for_updates(app, true); });
    first.get();
    second.get();
    EXPECT_EQ(svc.requests_to("/desktop/latest.json").size(), 2u);
    auto shown = notes->all();
    ASSERT_EQ(shown.size(), 2u);
    for (auto& n : shown) EXPECT_EQ(n.first, "You're up to date");
}

TEST_F(UpdateFixture, ScheduleIsTwentySecondsThenEveryTwoHours) {
    auto clock = std::make_shared<VirtualClock>();
    clock->hold(true);
    app.services.runtime = std::make_shared<Runtime>(clock);
    manifest("1.2.0", svc.base_url() + "/pkg");
    start_update_loop(app);
    ASSERT_TRUE(clock->wait_until_waiting(1));
    EXPECT_EQ(clock->waits(), (std::vector<Millis>{std::chrono::seconds(20)}));
    EXPECT_TRUE(svc.requests_to("/desktop/latest.json").empty());
    clock->advance(std::chrono::seconds(20));
    ASSERT_TRUE(svc.wait_for_requests("/desktop/latest.json", 1));
    // The next wait starts once that check has ended.
    for (int i = 0; i < 200 && clock->waits().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(clock->waits(), (std::vector<Millis>{std::chrono::seconds(20), std::chrono::seconds(7200)}));
    clock->advance(std::chrono::seconds(7199));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(svc.requests_to("/desktop/latest.json").size(), 1u);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(svc.wait_for_requests("/desktop/latest.json", 2));
    EXPECT_TRUE(notes->all().empty());  // automatic checks say nothing
}

TEST_F(UpdateFixture, ABadlySignedPackageIsNotInstalled) {
    manifest("1.3.0", svc.base_url() + "/pkg");
    svc.reply("GET", "/pkg", ScriptedReply{200, "not really a package", "application/octet-stream", {}, false, {}});
    // A manual check goes ahead while the window is open and the program is busy.
    app.main_window_visible = [] { return true; };
    app.may_install_update_now = [] { return false; };
    check_for_updates(app, true);
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u);
    auto shown = notes->all();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"Updating Kelpford", "Installing version 1.3.0\u2026"}));
    EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"Update failed",
                                                              "Couldn't install the update. It will try again later."}));
    EXPECT_FALSE(std::filesystem::exists(home / "com.kelpford.desktop" / "versions" / "current"));
    // The downloaded file does not stay behind.
    auto dir = home / "com.kelpford.desktop" / "updates";
    EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir));
}

TEST_F(UpdateFixture, AutomaticChecksAreQuietAndWaitForAQuietMoment) {
    manifest("1.3.0", svc.base_url() + "/pkg");
    svc.reply("GET", "/pkg", ScriptedReply{200, "x", "application/octet-stream", {}, false, {}});
    struct Case {
        bool window_visible;
        bool busy;
        bool downloads;
    } cases[] = {
        {true, false, false},   // the person is looking at the window
        {false, true, false},   // a job runs or notes record
        {false, false, true},   // hidden and idle: goes ahead (and fails on the signature here)
    };
    for (const auto& c : cases) {
        svc.clear_requests();
        app.main_window_visible = [&] { return c.window_visible; };
        app.may_install_update_now = [&] { return !c.busy; };
        check_for_updates(app, false);
        EXPECT_EQ(svc.requests_to("/pkg").empty(), !c.downloads);
        EXPECT_TRUE(notes->all().empty());
    }
    // Nothing answering at all is quiet too.
    svc.stop();
    check_for_updates(app, false);
    EXPECT_TRUE(notes->all().empty());
}

}  // namespace
}  // namespace kf::shell

namespace kf::shell {
namespace {

// The whole road: a release signed with the release tool is fetched, verified, installed
// beside the running program and started in its place.
TEST_F(UpdateFixture, ASignedReleaseIsVerifiedInstalledAndStarted) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    auto work = home / "release";
    std::filesystem::create_directories(work);
    auto pkg = work / "kelpford-1.3.0.tar.gz";
    update::make_package(pkg, {{"bin/kelpford", "#!/bin/sh\necho kelpford 1.3.0\n"}});
    std::string cmd = "minisign -S -s " KF_FIXTURES_DIR "/update/TEST-ONLY-secret.key -m '" + pkg.string() +
                      "' -t 'version:1.3.0 file:kelpford-1.3.0.tar.gz' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string package, signature;
    ASSERT_TRUE(read_file(pkg, package));
    ASSERT_TRUE(read_file(pkg.string() + ".minisig", signature));
    svc.reply_json("GET", "/desktop/latest.json", 200,
                   R"({"version":"1.3.0","platforms":{")" + update::platform_key() + R"(":{"url":")" + svc.base_url() +
                       R"(/pkg","signature":")" + base64_encode(signature) + R"("}}})");
    svc.reply("GET", "/pkg", ScriptedReply{200, package, "application/octet-stream", {}, false, {}});

    app.update_root = (home / "versions").string();
    std::promise<std::string> restarted;
    app.restart_into = [&](const std::string& program) { restarted.set_value(program); };
    app.main_window_visible = [] { return false; };
    check_for_updates(app, false);  // automatic: hidden window, nothing busy
    auto f = restarted.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::string program = f.get();
    EXPECT_EQ(program, (home / "versions" / "current" / "bin" / "kelpford").string());
    EXPECT_EQ(std::filesystem::read_symlink(home / "versions" / "current"), std::filesystem::path("1.3.0"));
    FILE* p = popen(program.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(line), "kelpford 1.3.0\n");
    EXPECT_TRUE(notes->all().empty());  // automatic checks say nothing
}

}  // namespace
}  // namespace kf::shell
