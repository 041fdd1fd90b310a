// The development service's scripted scenario, played by the real Remote Helper code: the
// service's signatures must check out here, its refusals must be refused, and enrolment,
// consents, decisions and disconnect must work against it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands_fixture.h"
#include "helper/checkin.h"
#include "helper/commands.h"
#include "helper/enrolment.h"
#include "helper/folders.h"
#include "helper/jobs.h"
#include "helper/state_view.h"
#include "support/loopback.h"

extern char** environ;

namespace kf::helper {
namespace {

using kf::testing::free_loopback_port;

class DevServiceScenario : public testing::HelperFixture {
protected:
    void SetUp() override {
        HelperFixture::SetUp();
        // The service dates its jobs by the real clock, so the expiry gate must read it too.
        app.runtime->shutdown();
        clock = std::make_shared<VirtualClock>(std::chrono::system_clock::now());
        app.runtime = std::make_shared<Runtime>(clock);
        const std::string exe = std::string(KF_BINARY_DIR) + "/tools/devservice/kelpford-devservice";
        if (::access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << "build kelpford-devservice first: " << exe;
        port_ = free_loopback_port();
        ASSERT_GT(port_, 0);
        std::string port_text = std::to_string(port_);
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--port"), port_text.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        const std::string base = "http://127.0.0.1:" + port_text;
        HttpClient probe(HttpClient::Options{"test", std::chrono::seconds(2)});
        bool up = false;
        // The limit only bounds a failure: a loaded machine may take a while to start it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!up && std::chrono::steady_clock::now() < until) {
            up = probe.get(base + "/api/health").status == 200;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(up) << "development service did not start";
        make_helper(base);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        HelperFixture::TearDown();
    }
    ActivityEntry last_entry() {
        std::lock_guard lock(helper->mu);
        return helper->log.back();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(DevServiceScenario, EnrolRunJobsRefuseForgeriesAndDisconnect) {
    EXPECT_EQ(helper_preview(*helper, app, "KP-WRONG-CODES").error(),
              "No business uses that code. Check it and try again.");
    auto preview = helper_preview(*helper, app, " KP-DEVEL-OPMNT ");
    ASSERT_TRUE(preview.ok()) << preview.error();
    const std::string workspace = preview.value().at("workspace").get<std::string>();

    auto enrolled = helper_enroll(*helper, app, "KP-DEVEL-OPMNT", "Test box", workspace, true);
    ASSERT_TRUE(enrolled.ok()) << enrolled.error();
    EXPECT_EQ(enrolled.value()["workspace"], workspace);
    EXPECT_EQ(enrolled.value()["consents"]["owner_approvals"], true);

    // Before any consent the service holds its jobs back; the lists arrive.
    check_in_once(*helper, app);
    auto view = helper_state_view(*helper);
    EXPECT_EQ(view["online"], true);
    ASSERT_EQ(view["waiting_for_you"].size(), 1u);
    ASSERT_EQ(view["sessions_waiting_for_you"].size(), 1u);

    ASSERT_TRUE(helper_set_consents(*helper, app, true, true, true, false, false).ok());

    // Two genuine jobs: they pass every gate (whatever the action then reports).
    check_in_once(*helper, app);
    EXPECT_NE(last_entry().status, "refused") << last_entry().note;
    EXPECT_EQ(last_entry().what, "Look up this computer's details");
    check_in_once(*helper, app);
    EXPECT_NE(last_entry().status, "refused") << last_entry().note;
    EXPECT_EQ(last_entry().what, "List the network adapters");
    // The same job again, one signed with another key, an expired one, one for another computer.
    for (const char* refusal : {kRefusedReplay, kRefusedSignature, kRefusedExpired, kRefusedDevice}) {
        check_in_once(*helper, app);
        EXPECT_EQ(last_entry().status, "refused") << refusal;
        EXPECT_EQ(last_entry().note, refusal);
    }

    auto history = helper_activity(*helper, app);
    ASSERT_TRUE(history.ok()) << history.error();
    EXPECT_GE(history.value()["activity"].size(), 5u);

    EXPECT_TRUE(helper_decide(*helper, app, std::nullopt, 77, "approve", "show").ok());
    EXPECT_EQ(helper_decide(*helper, app, std::nullopt, 77, "approve", "show").error(),
              "That request was already answered.");
    check_in_once(*helper, app);
    view = helper_state_view(*helper);
    EXPECT_TRUE(view["sessions_waiting_for_you"].empty());
    ASSERT_EQ(view["open_visits"].size(), 1u);
    EXPECT_EQ(view["open_visits"][0]["mode"], "show");

    ASSERT_TRUE(helper_pause(*helper, app, true).ok());
    ASSERT_TRUE(helper_pause(*helper, app, false).ok());

    auto gone = helper_revoke(*helper, app);
    EXPECT_EQ(gone.value()["enrolled"], false);
    EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(DevServiceScenario, SharedFolderFileTasksAndTheFolderSwitch) {
    auto preview = helper_preview(*helper, app, "KP-DEVEL-OPMNT");
    ASSERT_TRUE(preview.ok()) << preview.error();
    ASSERT_TRUE(helper_enroll(*helper, app, "KP-DEVEL-OPMNT", "Test box", preview.value()["workspace"], false).ok());
    ASSERT_TRUE(helper_set_consents(*helper, app, false, true, false, false, false).ok());

    // A folder with two equal files, shared: the service stores it and echoes its key.
    const auto shop = root / "Shop";
    std::filesystem::create_directories(shop);
    for (const char* name : {"a.txt", "b.txt"}) ASSERT_TRUE(kf::atomic_write_file(shop / name, "same bytes"));
    auto shared = sync_folders(*helper, app, {Folder{"", shop.string(), ""}});
    ASSERT_TRUE(shared.ok()) << shared.error();
    ASSERT_EQ(shared.value()["folders"].size(), 1u);
    const std::string key = shared.value()["folders"][0]["key"];

    // The service's file tasks arrive, signed, and run in that folder.
    std::map<std::string, ActivityEntry> ran;
    for (int i = 0; i < 12 && ran.size() < 2; ++i) {
        check_in_once(*helper, app);
        auto e = last_entry();
        if (e.what.rfind("List what is in", 0) == 0 || e.what.rfind("Look for duplicate files", 0) == 0)
            ran[e.what] = e;
    }
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran["List what is in Shop"].status, "done") << ran["List what is in Shop"].note;
    EXPECT_EQ(ran["List what is in Shop"].note, "Shop has 2 items.");
    EXPECT_EQ(ran["Look for duplicate files in Shop"].status, "done");
    EXPECT_EQ(ran["Look for duplicate files in Shop"].note.rfind("Found 1 set of duplicate files", 0), 0u)
        << ran["Look for duplicate files in Shop"].note;

    // The switch: a refusal and a different set are both failures that change nothing.
    HttpClient dev(HttpClient::Options{"test", std::chrono::seconds(2)});
    auto set_mode = [&](const std::string& mode) {
        HttpRequest r;
        r.method = "POST";
        r.url = base() + "/dev/folders?mode=" + mode;
        return dev.send(r).status;
    };
    const std::string file_before = testing::read_text(record_path());
    ASSERT_EQ(set_mode("refuse"), 200);
    EXPECT_EQ(helper_remove_folder(*helper, app, key).error(), "Shared folders are switched off for this business.");
    ASSERT_EQ(set_mode("mismatch"), 200);
    EXPECT_EQ(helper_remove_folder(*helper, app, key).error(), kFoldersNotConfirmed);
    EXPECT_EQ(testing::read_text(record_path()), file_before);
    ASSERT_EQ(set_mode("echo"), 200);
    auto removed = helper_remove_folder(*helper, app, key);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_TRUE(removed.value()["folders"].empty());
}

}  // namespace
}  // namespace kf::helper
