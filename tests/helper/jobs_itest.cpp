// Running signed jobs end to end: gates on live state, the action, the activity entry and
// the finish report with its retries, against the fake service.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "checkin_rig.h"
#include "common/atomic_file.h"
#include "helper/activity.h"

namespace kf::helper {
namespace {

using namespace std::chrono_literals;
using coretest::Rig;

// Dereferences the result, so the rig must already be connected.
DeviceCredentials creds_of(Rig& rig) { return *device_credentials(rig.h, rig.f.app); }

// Reads the newest activity entry; the log must not be empty.
ActivityEntry last_entry(Rig& rig) {
    std::lock_guard lk(rig.h.mu);
    return rig.h.log.back();
}

TEST(RunJob, CompletedJobIsRecordedRunAndReported) {
    Rig rig;
    rig.connect(42);
    // The service accepts the finish report.
    rig.svc.reply_json("POST", kDevicePath, 200, "{}");
    // A job with id 7 for device 42 running browser.open_url, with its arguments carried as JSON
    // text.
    auto job = Rig::signed_job(7, 42, "browser.open_url",
                               {{"args_json", R"({"url":"https://example.com/help"})"}, {"risk", "read"}});
    run_job(rig.h, rig.f.app, job, creds_of(rig));

    // The fake opener records each URL the action opened.
    EXPECT_EQ(rig.opener->opened, (std::vector<std::string>{"https://example.com/help"}));
    // The id is stored before the action runs, and saved.
    auto saved = load_helper_state(rig.h);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->executed, (std::vector<std::uint64_t>{7}));
    // The catalogue says this action is not read-only, so the person is told, whatever
    // the job's own `risk` claims.
    EXPECT_EQ(rig.f.notifier->all(),
              (std::vector<std::pair<std::string, std::string>>{{"Your AI team is working", "Job 7"}}));
    // The bodies of the finish reports sent to the device endpoint.
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0]["job_id"], 7);
    EXPECT_EQ(finish[0]["ok"], true);
    EXPECT_EQ(finish[0]["summary"], "Opened example.com in the browser.");
    EXPECT_TRUE(finish[0].contains("result"));
    // The finish report carries an empty log and, below, no screenshot.
    EXPECT_EQ(finish[0]["log"], "");
    EXPECT_FALSE(finish[0].contains("screenshot_b64"));
    // The report is authorised with the device token the rig connected with.
    EXPECT_EQ(rig.svc.requests_to(kDevicePath)[0].headers["authorization"], "Bearer device-token-1");
    auto e = last_entry(rig);
    EXPECT_EQ(e.what, "Job 7");
    EXPECT_EQ(e.status, "done");
    EXPECT_EQ(e.note, "Opened example.com in the browser.");
    // A job not in "show" mode keeps no how-to.
    EXPECT_FALSE(e.how_to);
    std::lock_guard lk(rig.h.mu);
    // Once the job is over, `working` is cleared and no job counts as running.
    EXPECT_FALSE(rig.h.working);
    EXPECT_FALSE(job_running(rig.h));
}

TEST(RunJob, FailedActionAndQuietReadOnlyAction) {
    Rig rig;
    rig.connect(42);
    rig.svc.reply_json("POST", kDevicePath, 200, "{}");
    // A read-only action in the catalogue is not announced, even when the job says "high";
    // arguments that do not parse become an empty object.
    auto job = Rig::signed_job(8, 42, "network.ping_host", {{"args_json", "{not json"}, {"risk", "high"}});
    run_job(rig.h, rig.f.app, job, creds_of(rig));
    EXPECT_TRUE(rig.f.notifier->all().empty());
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 1u);
    // The whole report is compared, so it carries no other fields.
    EXPECT_EQ(finish[0], (json{{"action", "finish"},
                               {"job_id", 8},
                               {"ok", false},
                               {"summary", "address is missing"},
                               {"result", json::object()}}));
    auto e = last_entry(rig);
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.note, "address is missing");
}

// An action that throws is reported to the service as the helper having stopped, and what it
// threw is written to the log, so the fault can be found.
TEST(RunJob, AnActionThatThrowsIsReportedAndLogged) {
    // An opener whose every call throws, standing in for an action that ends with an exception.
    struct ThrowingOpener : platform::Opener {
        bool open_url(const std::string&) override { throw std::runtime_error("no browser session"); }
    };
    Rig rig;
    rig.connect(42);
    rig.f.app.opener = std::make_shared<ThrowingOpener>();
    rig.svc.reply_json("POST", kDevicePath, 200, "{}");
    auto job = Rig::signed_job(12, 42, "browser.open_url", {{"args_json", R"({"url":"https://example.com/help"})"}});
    ::testing::internal::CaptureStderr();
    run_job(rig.h, rig.f.app, job, creds_of(rig));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Kelpford: the action browser.open_url ended with an exception: no browser session\n"),
              std::string::npos)
        << log;
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0]["ok"], false);
    EXPECT_EQ(finish[0]["summary"], "The helper stopped unexpectedly.");
    EXPECT_EQ(last_entry(rig).note, "The helper stopped unexpectedly.");
}

TEST(RunJob, DeeplyNestedArgumentsAreNotRead) {
    // The arguments travel as text inside the job; nested past any real use they are
    // refused like text that does not parse, instead of overflowing the stack when copied.
    const size_t depth = 1000000;
    Rig rig;
    rig.connect(42);
    rig.svc.reply_json("POST", kDevicePath, 200, "{}");
    auto job =
        Rig::signed_job(9, 42, "network.ping_host",
                        {{"args_json", R"({"host":)" + std::string(depth, '[') + std::string(depth, ']') + "}"}});
    run_job(rig.h, rig.f.app, job, creds_of(rig));
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0]["summary"], "address is missing");
    EXPECT_EQ(last_entry(rig).status, "failed");
}

TEST(RunJob, ShowModeKeepsTheFirst2000CharactersOfTheHowTo) {
    Rig rig;
    rig.connect(42);
    std::string how_to;
    // i = 0 gives the two-byte é and odd i gives 'a', so the text alternates é, a, é, a … for 5000
    // characters and 7500 bytes.
    for (int i = 0; i < 5000; ++i) how_to += (i % 2) ? "a" : "\xC3\xA9";  // two-byte and one-byte characters
    auto job = Rig::signed_job(9, 42, "network.ping_host", {{"mode", "show"}, {"how_to", how_to}});
    run_job(rig.h, rig.f.app, job, creds_of(rig));
    auto e = last_entry(rig);
    ASSERT_TRUE(e.how_to);
    // The first 2000 characters are 1000 é and 1000 a, so the kept how-to is the first 3000 bytes,
    // ending on a whole character.
    EXPECT_EQ(*e.how_to, how_to.substr(0, 3000));  // 1000 × 2 bytes + 1000 × 1 byte

    // The same how-to in "fix" mode is not kept.
    auto fix_job = Rig::signed_job(10, 42, "network.ping_host", {{"mode", "fix"}, {"how_to", how_to}});
    run_job(rig.h, rig.f.app, fix_job, creds_of(rig));
    EXPECT_FALSE(last_entry(rig).how_to);
}

TEST(RunJob, RefusedJobIsReportedOnceAndNotRecorded) {
    Rig rig;
    rig.connect(42);
    // A 503 would be retried for an ordinary report, so the single send and the absence of waits
    // show that a refusal is not retried.
    rig.svc.reply_json("POST", kDevicePath, 503, "{}");
    auto job = Rig::signed_job(11, 42, "network.ping_host");
    // Overwrites the signature so it no longer matches the job.
    job["sig"] = std::string(64, '0');
    run_job(rig.h, rig.f.app, job, creds_of(rig));
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 1u);  // a refusal is never retried
    EXPECT_EQ(finish[0], (json{{"action", "finish"},
                               {"job_id", 11},
                               {"ok", false},
                               {"summary", "Refused by this computer: The job's signature did not check out."}}));
    EXPECT_TRUE(rig.f.clock->waits().empty());
    // A refused job's id is not added to the executed list.
    EXPECT_TRUE(load_helper_state(rig.h)->executed.empty());
    auto e = last_entry(rig);
    EXPECT_EQ(e.status, "refused");
    EXPECT_EQ(e.note, "The job's signature did not check out.");
}

TEST(RunJob, SameJobTwiceRunsOnce) {
    Rig rig;
    rig.connect(42);
    auto job = Rig::signed_job(12, 42, "network.ping_host");
    run_job(rig.h, rig.f.app, job, creds_of(rig));
    // The second run is refused as a replay, so there are two finish reports but the id is stored
    // once.
    run_job(rig.h, rig.f.app, job, creds_of(rig));
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 2u);
    EXPECT_EQ(finish[1]["summary"], "Refused by this computer: This job already ran here once.");
    EXPECT_EQ(load_helper_state(rig.h)->executed, (std::vector<std::uint64_t>{12}));
}

TEST(RunJob, JobIdThatIsNotANumberIsRefused) {
    Rig rig;
    rig.connect(42);
    json job = Rig::signed_job(0, 42, "network.ping_host");
    job["job_id"] = "13";
    // Re-signed with the test secret, so the signature checks out and only the string id causes
    // the refusal.
    job["sig"] = job_signature(job, coretest::kTestSecret);
    run_job(rig.h, rig.f.app, job, creds_of(rig));
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 1u);
    // The report gives the id as 0 when the job's id was not a number.
    EXPECT_EQ(finish[0]["job_id"], 0);
    EXPECT_EQ(finish[0]["summary"], "Refused by this computer: The job had no valid id.");
    EXPECT_TRUE(load_helper_state(rig.h)->executed.empty());
}

TEST(RunJob, GatesReadTheLiveRecord) {
    struct Case {
        const char* name;
        // A change made after the credentials were taken; the gates must see it in the live
        // record.
        std::function<void(Rig&)> after_check_in;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"consent unticked",
         [](Rig& r) {
             std::lock_guard lk(r.h.mu);
             r.h.device->consents.fix = false;
         },
         kRefusedConsent},
        {"computer removed",
         [](Rig& r) {
             std::lock_guard lk(r.h.mu);
             r.h.device.reset();
         },
         kRefusedDevice},
        {"enrolled again as another device", [](Rig& r) { r.connect(43); }, kRefusedDevice},
        {"paused", [](Rig& r) { r.h.paused.store(true); }, kRefusedPaused},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.connect(42);
        auto creds = creds_of(rig);  // taken before the change, as the check-in does
        c.after_check_in(rig);
        run_job(rig.h, rig.f.app, Rig::signed_job(14, 42, "network.ping_host"), creds);
        auto finish = rig.sent("finish");
        ASSERT_EQ(finish.size(), 1u) << c.name;
        EXPECT_EQ(finish[0]["summary"], "Refused by this computer: " + c.refusal) << c.name;
    }
}

TEST(RunJob, FinishRetries) {
    struct Case {
        std::vector<int> statuses;
        size_t sends;
        std::vector<std::chrono::milliseconds> waits;
    };
    const std::vector<Case> cases = {
        {{200}, 1, {}},           {{404}, 1, {}}, {{401}, 1, {}}, {{503, 200}, 2, {5s}}, {{500, 502, 200}, 3, {5s, 5s}},
        {{503}, 3, {5s, 5s, 5s}},  // the pause also follows the third failed send
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.connect(42);
        for (int s : c.statuses) rig.svc.reply("POST", kDevicePath, {s, "{}"});
        run_job(rig.h, rig.f.app, Rig::signed_job(15, 42, "network.ping_host"), creds_of(rig));
        EXPECT_EQ(rig.sent("finish").size(), c.sends) << c.statuses.front();
        EXPECT_EQ(rig.f.clock->waits(), c.waits) << c.statuses.front();
        std::lock_guard lk(rig.h.mu);
        EXPECT_FALSE(rig.h.working);
    }
}

TEST(RunJob, FinishRetriesWhenTheServiceIsUnreachable) {
    Rig rig;
    rig.connect(42);
    auto creds = creds_of(rig);
    // With the service stopped every send fails, which is retried like a 5xx: three pauses of 5 s.
    rig.svc.stop();
    run_job(rig.h, rig.f.app, Rig::signed_job(16, 42, "network.ping_host"), creds);
    EXPECT_EQ(rig.f.clock->waits(), (std::vector<std::chrono::milliseconds>{5s, 5s, 5s}));
    // The id stays recorded even though no report got through.
    EXPECT_EQ(load_helper_state(rig.h)->executed, (std::vector<std::uint64_t>{16}));
}

TEST(RunJob, WorkingIsSetWhileTheJobRuns) {
    Rig rig;
    rig.connect(42);
    std::optional<std::string> working_during;
    bool running_during = false;
    // The handler runs while the finish report is being sent and captures the helper's state at
    // that moment.
    rig.svc.route("POST", kDevicePath, [&](const kf::testing::RecordedRequest&) {
        std::lock_guard lk(rig.h.mu);
        working_during = rig.h.working;
        running_during = job_running(rig.h);
        return kf::testing::ScriptedReply{200, "{}"};
    });
    run_job(rig.h, rig.f.app, Rig::signed_job(17, 42, "network.ping_host", {{"what", "Check the line"}}),
            creds_of(rig));
    // While a job runs, `working` holds the job's "what".
    EXPECT_EQ(working_during, "Check the line");
    EXPECT_TRUE(running_during);
    EXPECT_FALSE(job_running(rig.h));
}

TEST(RunJob, ThousandAndFirstJobEvictsTheFirstId) {
    Rig rig;
    rig.connect(42);
    {
        std::lock_guard lk(rig.h.mu);
        // Fills the executed list with ids 1 to 1000.
        for (std::uint64_t id = 1; id <= 1000; ++id) rig.h.device->executed.push_back(id);
    }
    run_job(rig.h, rig.f.app, Rig::signed_job(1001, 42, "network.ping_host"), creds_of(rig));
    auto saved = load_helper_state(rig.h);
    ASSERT_EQ(saved->executed.size(), 1000u);
    // Adding id 1001 dropped the oldest id, 1, keeping the list at 1000.
    EXPECT_EQ(saved->executed.front(), 2u);
    EXPECT_EQ(saved->executed.back(), 1001u);
    // The first id would now pass the replay gate again.
    run_job(rig.h, rig.f.app, Rig::signed_job(1, 42, "network.ping_host"), creds_of(rig));
    // "address is missing" shows the ping action really ran for id 1, instead of being refused as
    // already run.
    EXPECT_EQ(rig.sent("finish").back()["summary"], "address is missing");
}

}  // namespace
}  // namespace kf::helper
