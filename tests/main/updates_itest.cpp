// Update checks against the fake service: what a manual check tells the person, and that
// automatic checks stay quiet and never install while they must not.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <signal.h>
#include <thread>

#include "build_config.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "fake_service/fake_service.h"
#include "release_fixture.h"
#include "main/app_context.h"
#include "main/links.h"
#include "main/update_checks.h"
#include "update/install.h"
#include "update/release.h"
#include "update/signature.h"
#include "helper/helper_state.h"
#include "notes/notes_state.h"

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
        ctx.config.version = std::string(kf::kAppVersion);
        ctx.identity.version = update::running_version();
        ctx.config.plugins = plugin_settings(svc.base_url(), KF_UPDATE_PUBKEY);
        app.context = &ctx;
        app.services.runtime = std::make_shared<Runtime>();
        app.services.notifier = notes;
    }
    void TearDown() override {
        app.services.runtime->shutdown();
        std::filesystem::remove_all(home);
    }
    std::filesystem::path data() const { return home / "com.kelpford.desktop"; }
    std::filesystem::path versions() const { return data() / "versions"; }
    // A release package signed with the test key (its trusted comment names the version),
    // offered by the feed at /pkg.
    void offer_signed(const std::string& version, const std::vector<std::pair<std::string, std::string>>& entries,
                      std::map<std::string, std::string> headers = {}) {
        testing::offer_signed_release(svc, home / "release", version, entries, std::move(headers));
    }
    // An installed version whose program only says which one it is.
    void install_fake_version(const std::string& version, bool make_current) {
        auto bin = versions() / version / "bin";
        std::filesystem::create_directories(bin);
        // Private as the updater makes them, whatever the umask: only such a program is started.
        for (const auto& d : {versions(), versions() / version, bin})
            std::filesystem::permissions(d, std::filesystem::perms::owner_all);
        ASSERT_TRUE(atomic_write_file(bin / "kelpford", "#!/bin/sh\necho " + version + "\n", 0755));
        if (make_current) {
            ASSERT_TRUE(update::switch_current(versions(), version));
        }
    }
    // The command that runs the stand-in for the running program once, against the feed.
    std::string driver_command(const std::string& env = "") {
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        return "env XDG_RUNTIME_DIR='" + (home / "run").string() + "' XDG_CONFIG_HOME='" + (home / "config").string() +
               "' " + env + " '" KF_UPDATE_DRIVER "' '" + svc.base_url() + "'";
    }
    static std::pair<int, std::string> run_command(const std::string& cmd) {
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return {-1, "cannot run " + cmd};
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        int status = pclose(p);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
    }
    // Runs the stand-in to its end: its exit code and all it printed.
    std::pair<int, std::string> run_driver(const std::string& env = "") {
        return run_command(driver_command(env) + " 2>&1");
    }
    void offer_signed(const std::string& version, const std::vector<std::pair<std::string, std::string>>& entries,
                      std::map<std::string, std::string> headers, const testing::FreshKey* key) {
        testing::offer_signed_release(svc, home / "release", version, entries, std::move(headers), key);
    }
    void manifest(const std::string& version, const std::string& url) {
        svc.reply_json("GET", "/desktop/latest.json", 200,
                       R"({"version":")" + version + R"(","platforms":{")" + update::platform_key() + R"(":{"url":")" +
                           url + R"(","signature":"dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}}})");
    }
};

TEST_F(UpdateFixture, ManualCheckTellsEveryOutcome) {
    manifest(testing::kRunningVersion, svc.base_url() + "/pkg");
    check_for_updates(app, true);
    ASSERT_EQ(notes->all().size(), 1u);
    EXPECT_EQ(notes->all()[0],
              (std::pair<std::string, std::string>{"You're up to date", "Kelpford " + testing::kRunningVersion +
                                                                            " is the latest version."}));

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
    manifest(testing::kRunningVersion, svc.base_url() + "/pkg");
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
    manifest(testing::kRunningVersion, svc.base_url() + "/pkg");
    start_update_loop(app);
    ASSERT_TRUE(clock->wait_until_waiting(1));
    EXPECT_EQ(clock->waits(), (std::vector<Millis>{std::chrono::seconds(20)}));
    EXPECT_TRUE(svc.requests_to("/desktop/latest.json").empty());
    clock->advance(std::chrono::seconds(20));
    ASSERT_TRUE(svc.wait_for_requests("/desktop/latest.json", 1));
    // The next wait starts once that check has ended.
    for (int i = 0; i < 200 && clock->waits().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(clock->waits(), (std::vector<Millis>{std::chrono::seconds(20), std::chrono::seconds(7200)}));
    clock->advance(std::chrono::seconds(7199));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(svc.requests_to("/desktop/latest.json").size(), 1u);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(svc.wait_for_requests("/desktop/latest.json", 2));
    EXPECT_TRUE(notes->all().empty());  // automatic checks say nothing
}

TEST_F(UpdateFixture, ABadlySignedPackageIsNotInstalled) {
    manifest(testing::kNewerVersion, svc.base_url() + "/pkg");
    svc.reply("GET", "/pkg", ScriptedReply{200, "not really a package", "application/octet-stream", {}, false, {}});
    // A manual check goes ahead while a job runs.
    auto helper = std::make_shared<helper::Helper>(HttpClient({"t", std::chrono::milliseconds(5000)}), svc.base_url(),
                                                   home / "roaming");
    helper->job_active = true;
    app.helper = helper;
    check_for_updates(app, true);
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u);
    auto shown = notes->all();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{
                            "Updating Kelpford", ("Installing version " + testing::kNewerVersion + "\u2026")}));
    EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"Update failed",
                                                             "Couldn't install the update. It will try again later."}));
    EXPECT_FALSE(std::filesystem::exists(home / "com.kelpford.desktop" / "versions" / "current"));
    // The downloaded file does not stay behind.
    auto dir = home / "com.kelpford.desktop" / "updates";
    EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir));
}

TEST_F(UpdateFixture, AutomaticChecksAreQuietAndWaitForAQuietMoment) {
    manifest(testing::kNewerVersion, svc.base_url() + "/pkg");
    svc.reply("GET", "/pkg", ScriptedReply{200, "x", "application/octet-stream", {}, false, {}});
    // The program's own Remote Helper and notes states, as the job runner and a recording set them.
    auto helper = std::make_shared<helper::Helper>(HttpClient({"t", std::chrono::milliseconds(5000)}), svc.base_url(),
                                                   home / "roaming");
    auto notes_state = std::make_shared<notes::Notes>(HttpClient({"t", std::chrono::milliseconds(5000)}),
                                                      svc.base_url(), home / "local");
    app.helper = helper;
    app.notes = notes_state;
    struct Case {
        const char* name;
        bool job;
        bool recording;
        bool downloads;
    } cases[] = {
        {"a Remote Helper job runs", true, false, false},
        {"notes record", false, true, false},
        {"hidden and idle: goes ahead (and fails on the signature here)", false, false, true},
    };
    for (const auto& c : cases) {
        svc.clear_requests();
        helper->job_active = c.job;
        {
            std::lock_guard lk(notes_state->mu);
            if (c.recording) notes_state->recording = notes::Recording{};
            else notes_state->recording.reset();
        }
        check_for_updates(app, false);
        EXPECT_EQ(svc.requests_to("/pkg").empty(), !c.downloads) << c.name;
        EXPECT_TRUE(notes->all().empty()) << c.name;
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

// A feed is not signed: it must not be able to take the installed program back.
TEST_F(UpdateFixture, AFeedOfferingAVersionBelowTheInstalledOneInstallsNothing) {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    install_fake_version(testing::kNewestVersion, true);
    for (const std::string& offered : {testing::kNewerVersion, testing::kNewestVersion}) {
        svc.clear_requests();
        offer_signed(offered, {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}});
        check_for_updates(app, true);
        EXPECT_TRUE(svc.requests_to("/pkg").empty()) << offered;
        EXPECT_EQ(std::filesystem::read_symlink(versions() / "current"), std::filesystem::path(testing::kNewestVersion))
            << offered;
        EXPECT_FALSE(std::filesystem::exists(versions() / testing::kNewerVersion)) << offered;
        ASSERT_FALSE(notes->all().empty());
        EXPECT_EQ(notes->all().back().first, "You're up to date") << offered;
    }
}

// What can go wrong between the feed and the new version: each ends in "Update failed",
// leaves the installed version as it was and nothing half-done behind. Losing the update
// lock to another program is no failure of this one: it says nothing beyond "Updating",
// since the other tells its own outcome.
TEST_F(UpdateFixture, RefusedDownloadsAndPackagesLeaveTheInstalledVersion) {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    install_fake_version(testing::kRunningVersion, true);
    const std::string zeros(4u << 20, '\0');  // 4 MiB of zeros pack into a few KiB
    std::vector<std::pair<std::string, std::string>> many{{"bin/kelpford", "#!/bin/sh\n"}};
    for (int i = 0; i < 60; ++i) many.emplace_back("share/f" + std::to_string(i), "x");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::chrono::milliseconds reply_delay;
        bool hold_update_lock;
    } cases[] = {
        {"unpacks beyond the size limit", {{"bin/kelpford", "#!/bin/sh\n"}, {"share/bomb", zeros}}, {}, false},
        {"more entries than the limit", many, {}, false},
        {"a download that stalls", {{"bin/kelpford", "#!/bin/sh\n"}}, std::chrono::milliseconds(12000), false},
        {"another program is updating", {{"bin/kelpford", "#!/bin/sh\n"}}, {}, true},
    };
    app.update_settings.max_unpacked_bytes = 1u << 20;
    app.update_settings.max_entries = 50;
    app.update_settings.low_speed_time = std::chrono::seconds(1);
    for (auto& c : cases) {
        svc.clear_requests();
        offer_signed(testing::kNewerVersion, c.entries);
        if (c.reply_delay.count() > 0) {
            svc.route("GET", "/pkg", [&c](const testing::RecordedRequest&) {
                return ScriptedReply{200, "late", "application/octet-stream", c.reply_delay, false, {}};
            });
        }
        std::optional<update::UpdateLock> other;
        if (c.hold_update_lock) {
            other.emplace(data() / "update.lock");
            ASSERT_TRUE(other->held());
        }
        auto before = notes->all().size();
        auto started = std::chrono::steady_clock::now();
        check_for_updates(app, true);
        auto took = std::chrono::steady_clock::now() - started;
        auto shown = notes->all();
        ASSERT_EQ(shown.size(), before + (c.hold_update_lock ? 1 : 2)) << c.name;
        if (c.hold_update_lock) EXPECT_EQ(shown.back().first, "Updating Kelpford") << c.name;
        else
            EXPECT_EQ(shown.back(), (std::pair<std::string, std::string>{
                                        "Update failed", "Couldn't install the update. It will try again later."}))
                << c.name;
        EXPECT_EQ(std::filesystem::read_symlink(versions() / "current"),
                  std::filesystem::path(testing::kRunningVersion))
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(versions() / testing::kNewerVersion)) << c.name;
        // Well short of the stalled reply's 12 s: the 1 s low-speed limit ended it, with room for
        // a loaded machine.
        EXPECT_LT(took, std::chrono::milliseconds(9000)) << c.name;
        EXPECT_EQ(svc.requests_to("/pkg").empty(), c.hold_update_lock) << c.name;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(versions(), ec))
            EXPECT_NE(e.path().filename().string()[0], '.') << c.name << ": left " << e.path();
    }
}

// A server that labels the package as gzip-compressed must not get it decoded: the
// signature is over the bytes as published.
TEST_F(UpdateFixture, AGzipLabelledPackageStillVerifies) {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    offer_signed(testing::kNewerVersion, {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}}, {{"Content-Encoding", "gzip"}});
    // One client for both, as the update check uses: a kept connection must not keep the
    // feed request's compression settings.
    HttpClient client({"t", std::chrono::milliseconds(5000)});
    auto reply = client.get(svc.base_url() + "/desktop/latest.json");
    auto check = update::read_manifest(reply.body, update::running_version(), update::platform_key());
    ASSERT_TRUE(check.release);
    std::filesystem::create_directories(home / "dl");
    auto hash = update::download_package(client, check.release->url, home / "dl" / "p.tar.gz");
    ASSERT_TRUE(hash) << hash.error();
    auto verified = update::verify_release(KF_UPDATE_PUBKEY, check.release->signature, *hash, testing::kNewerVersion);
    EXPECT_TRUE(verified) << verified.error();
    ASSERT_FALSE(svc.requests_to("/pkg").empty());
    EXPECT_EQ(svc.requests_to("/pkg").back().headers.count("accept-encoding"), 0u);
}

// At start the update folders are tidied: partial downloads and half-unpacked folders go,
// and of the versions only the installed one and the one before it stay.
TEST_F(UpdateFixture, StartTidiesLeftoversAndOldVersions) {
    for (const std::string& v :
         std::vector<std::string>{"1.0.0", "1.1.0", testing::kRunningVersion, testing::kNewerVersion})
        install_fake_version(v, false);
    ASSERT_TRUE(update::switch_current(versions(), testing::kNewerVersion));
    std::filesystem::create_directories(versions() / ("." + testing::kNewestVersion + ".unpacking-99999") / "bin");
    std::filesystem::create_directories(data() / "updates");
    ASSERT_TRUE(
        atomic_write_file(data() / "updates" / ("kelpford-" + testing::kNewestVersion + "-99999.tar.gz"), "partial"));
    std::filesystem::create_directories(versions() / "notes-by-hand");  // not a version: left alone
    auto clock = std::make_shared<VirtualClock>();
    clock->hold(true);
    app.services.runtime = std::make_shared<Runtime>(clock);
    app.exe_path = (versions() / testing::kNewerVersion / "bin" / "kelpford").string();
    start_update_loop(app);
    ASSERT_TRUE(clock->wait_until_waiting(1));  // tidied before the first wait
    std::set<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(versions())) left.insert(e.path().filename().string());
    EXPECT_EQ(left,
              (std::set<std::string>{testing::kRunningVersion, testing::kNewerVersion, "current", "notes-by-hand"}));
    EXPECT_TRUE(std::filesystem::is_empty(data() / "updates"));
}

// The running program and a new one that ends at once: the update is undone, the old
// program keeps the lock and says so, even after an automatic check.
TEST_F(UpdateFixture, ANewProgramThatCannotStartLeavesTheOldOneRunning) {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    install_fake_version(testing::kRunningVersion, true);
    offer_signed(testing::kNewerVersion, {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}});
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::string cmd = "env XDG_RUNTIME_DIR='" + (home / "run").string() + "' XDG_CONFIG_HOME='" +
                      (home / "config").string() + "' '" KF_UPDATE_DRIVER "' '" + svc.base_url() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 3) << out;
    EXPECT_NE(out.find("notify: Update failed | Couldn't install the update. It will try again later."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("still running, lock held"), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::read_symlink(versions() / "current"), std::filesystem::path(testing::kRunningVersion));
    EXPECT_FALSE(std::filesystem::exists(versions() / testing::kNewerVersion));
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u);
}

// Another program started during the hand-over (a link, a login: from the launcher path)
// takes the lock first and the new one hands its start to it: the old program gives way
// without a word instead of taking the lock back from a running program. The new version
// never came up, so it is not the installed one; it was never tried either, so it is not
// counted as failed and a later check fetches it again.
TEST_F(UpdateFixture, AProgramStartedDuringTheHandOverRunsOnAndTheOldOneGivesWay) {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    install_fake_version(testing::kRunningVersion, true);
    const auto held = home / "held.txt";
    // The new version's program starts the other program and ends once that holds the lock.
    // The other one is not its child in truth (a link, a login): it gets nothing of the new
    // program's (its descriptor 3 is the channel to the updating program).
    offer_signed(testing::kNewerVersion,
                 {{"bin/kelpford", "#!/bin/sh\n'" KF_UPDATE_DRIVER "' --hold >'" + held.string() +
                                       "' 2>/dev/null 3>&- &\n"
                                       "i=0; until grep -q held '" +
                                       held.string() +
                                       "' 2>/dev/null || [ $i -gt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                       "exit 0\n"}});
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::string cmd = "env XDG_RUNTIME_DIR='" + (home / "run").string() + "' XDG_CONFIG_HOME='" +
                      (home / "config").string() + "' '" KF_UPDATE_DRIVER "' '" + svc.base_url() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int status = pclose(p);
    std::string holder;
    if (auto read_back = read_file(held); read_back.ok()) holder = std::move(*read_back);
    long long holder_pid = holder.rfind("held ", 0) == 0 ? std::atoll(holder.c_str() + 5) : 0;
    if (holder_pid > 0) ::kill(static_cast<pid_t>(holder_pid), SIGKILL);
    ASSERT_GT(holder_pid, 0) << out;
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(out.find("Update failed"), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::read_symlink(versions() / "current"), std::filesystem::path(testing::kRunningVersion));
    EXPECT_FALSE(update::version_failed(versions(), testing::kNewerVersion));
}

// A new version whose program does not come up (it dies once it holds the lock, crashes at
// every start, or hangs before taking the lock) is stopped; the old program keeps running
// and says so, the version that came up stays the installed one, and the failed version is
// never fetched or started again: the next check says nothing and starts nothing.
TEST_F(UpdateFixture, AVersionThatDoesNotComeUpIsNeverStartedAgain) {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    const auto key = testing::make_fresh_key(home / "key");
    const auto starts = home / "starts.txt";
    const std::string noted = "#!/bin/sh\necho started >> '" + starts.string() + "'\n";
    struct Case {
        const char* name;
        std::string program;
    } cases[] = {
        {"dies once it holds the lock", noted + "exec '" KF_UPDATE_DRIVER "' --abort-after-lock\n"},
        {"crashes at every start", noted + "kill -SEGV $$\n"},
        {"hangs before taking the lock", noted + "exec sleep 600\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(data());
        std::filesystem::remove(starts);
        install_fake_version(testing::kRunningVersion, true);
        svc.clear_requests();
        offer_signed(testing::kNewerVersion, {{"bin/kelpford", c.program}}, {}, &key);
        const std::string env = "KF_TEST_TAKEOVER_MS=3000 KF_TEST_UPDATE_PUBKEY='" + key.pubkey + "'";
        for (int check = 1; check <= 2; ++check) {
            auto [status, out] = run_driver(env);
            EXPECT_EQ(status, 3) << c.name << ", check " << check << ": " << out;
            EXPECT_NE(out.find("still running, lock held"), std::string::npos) << c.name << ": " << out;
            const bool told = out.find(
                                  "notify: Update failed | Couldn't install the update. It will try again later.") !=
                              std::string::npos;
            EXPECT_EQ(told, check == 1) << c.name << ", check " << check << ": " << out;
            EXPECT_EQ(std::filesystem::read_symlink(versions() / "current"),
                      std::filesystem::path(testing::kRunningVersion))
                << c.name;
            EXPECT_TRUE(update::version_failed(versions(), testing::kNewerVersion)) << c.name;
            std::string started;
            if (auto read_back = read_file(starts); read_back.ok()) started = std::move(*read_back);
            EXPECT_EQ(started, "started\n") << c.name << ", check " << check;
            EXPECT_EQ(svc.requests_to("/pkg").size(), 1u) << c.name << ", check " << check;
        }
    }
}

// A data folder on a noexec mount: the new program cannot be started at all. The person
// is told once; later checks neither fetch the version again nor tell it again.
TEST_F(UpdateFixture, AProgramThatCannotBeStartedIsToldOnce) {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs unprivileged user and mount namespaces to mount a noexec folder";
    const auto key = testing::make_fresh_key(home / "key");
    offer_signed(testing::kNewerVersion, {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}}, {}, &key);
    std::filesystem::create_directories(data());
    const std::string driver = driver_command("KF_TEST_UPDATE_PUBKEY='" + key.pubkey + "'");
    std::string script = "mount -t tmpfs -o noexec,mode=0700 none '" + data().string() + "' || exit 9\n";
    for (int i = 0; i < 3; ++i) script += driver + "\necho \"exit $?\"\n";
    ASSERT_TRUE(atomic_write_file(home / "noexec.sh", script, 0755));
    auto [status,
          out] = run_command("unshare --user --map-root-user --mount sh '" + (home / "noexec.sh").string() + "' 2>&1");
    EXPECT_EQ(status, 0) << out;
    size_t told = 0;
    for (size_t at = out.find("notify: Update failed"); at != std::string::npos;
         at = out.find("notify: Update failed", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << out;
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u) << out;
    size_t kept_running = 0;
    for (size_t at = out.find("exit 3"); at != std::string::npos; at = out.find("exit 3", at + 1)) ++kept_running;
    EXPECT_EQ(kept_running, 3u) << out;
}

// Ends the real program that holds the single-instance lock under `run`, if one does.
void end_program_holding_the_lock(const std::filesystem::path& run) {
    std::ifstream in(run / ("com.kelpford.desktop-" + std::to_string(::getuid())) / "instance.lock");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe != std::filesystem::canonical(KF_APP_EXE)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// An older program started in any way (an old autostart entry, a menu entry) hands over to
// the newer installed version before it builds anything, with its arguments.
TEST_F(UpdateFixture, AnOlderProgramHandsOverToTheInstalledVersionOnce) {
    auto marker = home / "started.txt";
    struct Case {
        const char* name;
        std::string program_tail;  // what the installed program does after noting its start
        int starts;
    } cases[] = {
        {"the installed version runs", "exit 0\n", 1},
        // An installed program that is really an older build must not hand over in a circle.
        {"no circle", "exec '" KF_APP_EXE "' \"$@\"\n", 1},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(marker);
        auto bin = versions() / testing::kNewerVersion / "bin";
        std::filesystem::create_directories(bin);
        for (const auto& d : {versions(), versions() / testing::kNewerVersion, bin})
            std::filesystem::permissions(d, std::filesystem::perms::owner_all);
        ASSERT_TRUE(atomic_write_file(bin / "kelpford",
                                      ("#!/bin/sh\necho \"" + testing::kNewerVersion + " $*\" >> '") + marker.string() +
                                          "'\n" + c.program_tail,
                                      0755));
        ASSERT_TRUE(update::switch_current(versions(), testing::kNewerVersion));
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            freopen("/dev/null", "w", stderr);
            execl(KF_APP_EXE, KF_APP_EXE, "--hidden", "kelpford://enroll?code=KP-ABCDE-FGHJK", (char*)nullptr);
            _exit(127);
        }
        std::string text;
        for (int i = 0; i < 200 && text.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            if (auto read_back = read_file(marker); read_back.ok()) text = std::move(*read_back);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // time for any further round
        if (auto read_back = read_file(marker); read_back.ok()) text = std::move(*read_back);
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // A program that came up runs in a process group of its own, as one the launcher
        // started does: it is ended by the lock it holds.
        end_program_holding_the_lock(home / "run");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.starts) << c.name << ": " << text;
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  (testing::kNewerVersion + " --hidden kelpford://enroll?code=KP-ABCDE-FGHJK"))
            << c.name;
    }
}

}  // namespace
}  // namespace kf::shell

namespace kf::shell {
namespace {

// A package whose sending the test holds back until it lets it go, so that something can
// happen while it is on its way.
struct HeldPackage {
    std::promise<void> go;
    std::shared_future<void> let_go = go.get_future().share();
    void serve(testing::FakeService& svc, const std::filesystem::path& file) {
        auto body = read_file(file);
        ASSERT_TRUE(body.ok());
        svc.route("GET", "/pkg", [body = *body, let_go = let_go](const testing::RecordedRequest&) {
            let_go.wait_for(std::chrono::seconds(60));
            return ScriptedReply{200, body, "application/octet-stream", {}, false, {}};
        });
    }
};

// The quiet moment is asked again once the package is there: a Remote Helper job or notes
// that started while it came keep the program as it is. The checked package stays and the
// next quiet check installs it without fetching it again.
TEST_F(UpdateFixture, SomethingStartedDuringTheDownloadPutsTheInstallOff) {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    const auto key = testing::make_fresh_key(home / "key");
    ctx.config.plugins = plugin_settings(svc.base_url(), key.pubkey);
    auto helper = std::make_shared<helper::Helper>(HttpClient({"t", std::chrono::milliseconds(5000)}), svc.base_url(),
                                                   home / "roaming");
    auto notes_state = std::make_shared<notes::Notes>(HttpClient({"t", std::chrono::milliseconds(5000)}),
                                                      svc.base_url(), home / "local");
    app.helper = helper;
    app.notes = notes_state;
    const auto starts = home / "starts.txt";
    struct Case {
        const char* name;
        std::function<void(bool)> set;
    } cases[] = {
        {"a Remote Helper job starts", [&](bool on) { helper->job_active = on; }},
        {"notes start recording",
         [&](bool on) {
             std::lock_guard lk(notes_state->mu);
             if (on) notes_state->recording = notes::Recording{};
             else notes_state->recording.reset();
         }},
    };
    offer_signed(testing::kNewerVersion, {{"bin/kelpford", "#!/bin/sh\necho started >> '" + starts.string() + "'\n"}},
                 {}, &key);
    for (const auto& c : cases) {
        std::filesystem::remove_all(data());
        std::filesystem::remove(starts);
        install_fake_version(testing::kRunningVersion, true);
        svc.clear_requests();
        HeldPackage held;
        held.serve(svc, home / "release" / ("kelpford-" + testing::kNewerVersion + ".tar.gz"));
        const auto told_before = notes->all().size();
        auto first = std::async(std::launch::async, [&] { check_for_updates(app, false); });
        ASSERT_TRUE(svc.wait_for_requests("/pkg", 1)) << c.name;
        c.set(true);
        held.go.set_value();
        ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
        EXPECT_FALSE(std::filesystem::exists(starts)) << c.name << ": installed and restarted under it";
        EXPECT_EQ(std::filesystem::read_symlink(versions() / "current"),
                  std::filesystem::path(testing::kRunningVersion))
            << c.name;
        EXPECT_TRUE(std::filesystem::exists(update::kept_package_path(data() / "updates", testing::kNewerVersion)))
            << c.name;
        EXPECT_EQ(notes->all().size(), told_before) << c.name;

        c.set(false);
        check_for_updates(app, false);
        EXPECT_EQ(svc.requests_to("/pkg").size(), 1u) << c.name << ": fetched again";
        std::string started;
        if (auto read_back = read_file(starts); read_back.ok()) started = std::move(*read_back);
        EXPECT_EQ(started, "started\n") << c.name << ": not installed at the next quiet check";
        EXPECT_FALSE(std::filesystem::exists(update::kept_package_path(data() / "updates", testing::kNewerVersion)))
            << c.name;
    }
}

// Checks run independently: a tray check while another check's package trickles in is
// answered at once, says that the update is being installed, and leaves the outcome to the
// check that installs it.
TEST_F(UpdateFixture, ACheckDuringAnInstallSaysSoAtOnce) {
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    offer_signed(testing::kNewerVersion, {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}});
    HeldPackage held;
    held.serve(svc, home / "release" / ("kelpford-" + testing::kNewerVersion + ".tar.gz"));
    auto automatic = std::async(std::launch::async, [&] { check_for_updates(app, false); });
    ASSERT_TRUE(svc.wait_for_requests("/pkg", 1));
    auto manual = std::async(std::launch::async, [&] { check_for_updates(app, true); });
    const bool answered = manual.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const auto shown = notes->all();
    held.go.set_value();
    automatic.wait();
    manual.wait();
    EXPECT_TRUE(answered) << "the tray check waited for the other check's download";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{
                            "Updating Kelpford", ("Installing version " + testing::kNewerVersion + "\u2026")}));
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u);
}

// A release whose signature field is not even base64 is a package that fails its check,
// not a feed that could not be read.
TEST_F(UpdateFixture, AMalformedSignatureIsAFailedUpdate) {
    svc.reply_json("GET", "/desktop/latest.json", 200,
                   (R"({"version":")" + testing::kNewerVersion + R"(","platforms":{")") + update::platform_key() +
                       R"(":{"url":")" + svc.base_url() + R"(/pkg","signature":"%%% not base64 %%%"}}})");
    svc.reply("GET", "/pkg", ScriptedReply{200, "package", "application/octet-stream", {}, false, {}});
    check_for_updates(app, true);
    auto shown = notes->all();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "Updating Kelpford");
    EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"Update failed",
                                                             "Couldn't install the update. It will try again later."}));
    EXPECT_FALSE(std::filesystem::exists(versions() / testing::kNewerVersion));
}

}  // namespace
}  // namespace kf::shell

namespace kf::shell {
namespace {

// An update whose hand-over never finished (the updating program was stopped while the new
// one started) left a version that never came up: the next start records it as failed and
// says "Update failed" once; later starts say nothing more.
TEST_F(UpdateFixture, AnUnfinishedHandOverIsToldAtTheNextStart) {
    install_fake_version(testing::kRunningVersion, true);
    install_fake_version(testing::kNewerVersion, false);
    for (int start = 1; start <= 2; ++start) {
        auto clock = std::make_shared<VirtualClock>();
        clock->hold(true);
        app.services.runtime = std::make_shared<Runtime>(clock);
        start_update_loop(app);
        ASSERT_TRUE(clock->wait_until_waiting(1));  // tidied before the first wait
        app.services.runtime->shutdown();
        EXPECT_TRUE(update::version_failed(versions(), testing::kNewerVersion)) << "start " << start;
        EXPECT_EQ(std::filesystem::read_symlink(versions() / "current"),
                  std::filesystem::path(testing::kRunningVersion));
        EXPECT_FALSE(std::filesystem::exists(versions() / testing::kNewerVersion)) << "start " << start;
        auto shown = notes->all();
        ASSERT_EQ(shown.size(), 1u) << "start " << start;
        EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{
                                "Update failed", "Couldn't install the update. It will try again later."}));
    }
}

}  // namespace
}  // namespace kf::shell
