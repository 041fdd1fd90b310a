// The check-in loop against the fake service, stepped on virtual time.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "checkin_rig.h"
#include "common/atomic_file.h"
#include "helper/checkin.h"
#include "helper/jobs.h"

namespace kf::helper {
namespace {

using namespace std::chrono_literals;
using coretest::eventually;
using coretest::Rig;
using kf::testing::RecordedRequest;
using kf::testing::ScriptedReply;

TEST(CheckIn, SuccessfulPollStoresTheReplyAndClearsTheError) {
    Rig rig;
    rig.connect(42);
    {
        std::lock_guard lk(rig.h.mu);
        // An old error is planted so the test can see a success clear it.
        rig.h.error = "old problem";
    }
    rig.svc.reply_json("POST", kDevicePath, 200, R"({"poll_seconds":600,"waiting_for_you":[{"id":1}]})");
    // The reply asks for 600 s, yet 120 s comes back, so a long requested interval is shortened to
    // 120 s.
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 120s);
    auto got = rig.svc.requests_to(kDevicePath);
    ASSERT_EQ(got.size(), 1u);
    // The header name is lower-case because the fake lower-cases header names. The token comes
    // from the record stored by connect.
    EXPECT_EQ(got[0].headers["authorization"], "Bearer device-token-1");
    EXPECT_EQ(json::parse(got[0].body), poll_body());
    std::lock_guard lk(rig.h.mu);
    EXPECT_FALSE(rig.h.error);
    // The whole reply is kept as the helper's view of the server.
    EXPECT_EQ(rig.h.server["waiting_for_you"][0]["id"], 1);
}

TEST(CheckIn, OutcomeTable) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::chrono::milliseconds wait;
        std::optional<std::string> error;
        bool server_changed;
    };
    // Failures keep the earlier server view. 5xx and unreadable 4xx replies wait 30 s and set an
    // error, using the service's message only when it is a string. A 401 whose revoked is anything
    // but literal true waits 60 s and leaves the error as it was. A 200 that is not JSON sets the
    // server view to null, clears the error and retries in 15 s.
    const std::vector<Case> cases = {
        {"503 with message", {503, R"({"message":"Down for upkeep."})"}, 30s, "Down for upkeep.", false},
        {"500 html", {500, "<html/>", "text/html"}, 30s, "Remote Helper could not check in.", false},
        {"404 message number", {404, R"({"message":4})"}, 30s, "Remote Helper could not check in.", false},
        {"401 revoked false", {401, R"({"revoked":false})"}, 60s, "old", false},
        {"401 revoked text", {401, R"({"revoked":"true"})"}, 60s, "old", false},
        {"401 no body", {401, ""}, 60s, "old", false},
        {"200 not json", {200, "<html>hi</html>", "text/html"}, 15s, std::nullopt, true},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.connect(42);
        {
            std::lock_guard lk(rig.h.mu);
            rig.h.error = "old";
            // The server view is seeded with a known value so server_changed can detect any write
            // to it.
            rig.h.server = json{{"poll_seconds", 20}};
        }
        rig.svc.reply("POST", kDevicePath, c.reply);
        EXPECT_EQ(check_in_once(rig.h, rig.f.app), c.wait) << c.name;
        std::lock_guard lk(rig.h.mu);
        EXPECT_EQ(rig.h.error, c.error) << c.name;
        EXPECT_EQ(rig.h.server != json({{"poll_seconds", 20}}), c.server_changed) << c.name;
        if (c.server_changed) {
            EXPECT_TRUE(rig.h.server.is_null()) << c.name;
        }
        // No outcome in this table forgets the device or deletes its record.
        EXPECT_TRUE(rig.h.device) << c.name;
        EXPECT_TRUE(std::filesystem::exists(rig.record_path())) << c.name;
    }
}

TEST(CheckIn, ErrorIsClearedByTheNextSuccess) {
    Rig rig;
    rig.connect(42);
    // Queued replies are used in order, and the second one then repeats for later polls.
    rig.svc.reply("POST", kDevicePath, {503, R"({"message":"Busy."})"});
    rig.svc.reply("POST", kDevicePath, {200, R"({"poll_seconds":30})"});
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s);
    // The 503 message becomes the error, and its wait of 30 s equals the 30 s the next reply asks
    // for.
    EXPECT_EQ(rig.error(), "Busy.");
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s);
    EXPECT_FALSE(rig.error());
}

TEST(CheckIn, DeeplyNestedReplyIsTreatedAsUnreadable) {
    // Copying or writing out a value nested this deep would overflow the stack; the reply
    // is dropped like any other body that is not JSON, and the loop carries on.
    const size_t depth = 1000000;
    // The text is two million bytes: a million '[' followed by a million ']'.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    Rig rig;
    rig.connect(42);
    {
        std::lock_guard lk(rig.h.mu);
        rig.h.server = json{{"poll_seconds", 20}};
    }
    rig.svc.reply("POST", kDevicePath, {200, R"({"poll_seconds":30,"job":{"x":)" + deep + "}}"});
    // 15 s is the same wait as for a body that is not JSON. No finish report is sent because no
    // job was read, and the server view becomes null.
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 15s);
    EXPECT_TRUE(rig.sent("finish").empty());
    std::lock_guard lk(rig.h.mu);
    EXPECT_TRUE(rig.h.server.is_null());
    EXPECT_TRUE(rig.h.device);
}

TEST(CheckIn, UnreachableService) {
    Rig rig;
    rig.connect(42);
    // Stopping the fake closes its port, so the request cannot connect, which leads to the 30 s
    // wait and the connection message.
    rig.svc.stop();
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s);
    EXPECT_EQ(rig.error(), "Can't reach Kelpford. Check the internet connection.");
}

TEST(CheckIn, RevokedByTheServiceForgetsTheDevice) {
    Rig rig;
    rig.connect(42);
    rig.svc.reply_json("POST", kDevicePath, 401, R"({"revoked":true})");
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 60s);
    // Only a revoked value of literal true deletes the record, sends one notification and replaces
    // the error with the removal sentence.
    EXPECT_FALSE(std::filesystem::exists(rig.record_path()));
    const std::string sentence = "This computer was removed from Remote Helper. Nobody can work on it any more.";
    EXPECT_EQ(rig.f.notifier->all(),
              (std::vector<std::pair<std::string, std::string>>{{"Remote Helper is off", sentence}}));
    {
        std::lock_guard lk(rig.h.mu);
        EXPECT_FALSE(rig.h.device);
        EXPECT_EQ(rig.h.error, sentence);
        EXPECT_TRUE(rig.h.server.is_null());
    }
    // Not connected any more: nothing is sent.
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s);
    // Still only one request: the second call returned 30 s without sending anything.
    EXPECT_EQ(rig.svc.requests_to(kDevicePath).size(), 1u);
}

TEST(CheckIn, LateAnswerAboutAnOldDeviceLeavesTheNewOneAlone) {
    // Runs once with a revoking 401 and once with a 200 carrying a job, both answering a check-in
    // made for device 42.
    for (const char* reply : {R"({"revoked":true})", R"({"poll_seconds":9,"job":{"job_id":1}})"}) {
        Rig rig;
        rig.connect(42);
        const int status = std::string(reply).find("revoked") != std::string::npos ? 401 : 200;
        // The handler enrols device 43 while check_in_once is still waiting for the reply. The
        // answer that then arrives for 42 must not forget 43, store a server view or send a
        // notification.
        rig.svc.route("POST", kDevicePath, [&](const RecordedRequest& r) {
            // The person disconnects and enrols again while this check-in is in flight.
            if (json::parse(r.body).value("action", "") == "poll") rig.connect(43);
            return ScriptedReply{status, reply};
        });
        check_in_once(rig.h, rig.f.app);
        std::lock_guard lk(rig.h.mu);
        ASSERT_TRUE(rig.h.device) << reply;
        EXPECT_EQ(rig.h.device->device_id, 43u) << reply;
        EXPECT_TRUE(rig.h.server.is_null()) << reply;
        EXPECT_TRUE(std::filesystem::exists(rig.record_path())) << reply;
        EXPECT_TRUE(rig.f.notifier->all().empty()) << reply;
    }
}

TEST(CheckIn, LateFailureAfterTheComputerWasRemovedKeepsTheRemovedSentence) {
    ScriptedReply dropped{200, ""};
    dropped.drop_connection = true;
    // These are three failures that would normally set their own error: a 503 with a message, a
    // 500 page, and a 200 whose body the fake cuts off.
    const std::vector<std::pair<const char*, ScriptedReply>> cases = {
        {"503 with message", {503, R"({"message":"Down for upkeep."})"}},
        {"500 html", {500, "<html/>", "text/html"}},
        {"200 with its body cut off", dropped},
    };
    for (const auto& [name, reply] : cases) {
        Rig rig;
        rig.connect(42);
        rig.svc.route("POST", kDevicePath, [&, reply = reply](const RecordedRequest&) {
            // The person removes the computer while this check-in is in flight.
            forget_device(rig.h, rig.f.app, kRemovedByPerson);
            return reply;
        });
        // The wait is the usual 30 s for a failure, but the error stays the removal sentence set
        // by forget_device and is not replaced by the failure's text.
        EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s) << name;
        EXPECT_EQ(rig.error(), kRemovedByPerson) << name;
    }
}

TEST(CheckIn, JobInTheReplyRunsAndTheNextCheckInFollowsIn2s) {
    Rig rig;
    rig.connect(42);
    json reply{{"poll_seconds", 90}, {"job", Rig::signed_job(5, 42, "network.ping_host")}};
    // Only poll requests receive the job; the finish report is answered with an empty object.
    rig.svc.route("POST", kDevicePath, [&](const RecordedRequest& r) {
        if (json::parse(r.body).value("action", "") == "poll") return ScriptedReply{200, reply.dump()};
        return ScriptedReply{200, "{}"};
    });
    // Because a job ran, the next check-in comes after 2 s instead of the requested 90 s.
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 2s);
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0]["job_id"], 5);
    // A job member that is not an object is ignored.
    reply["job"] = "run something";
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 90s);
    // No job ran, so the requested 90 s applies and no second finish report is sent.
    EXPECT_EQ(rig.sent("finish").size(), 1u);
}

TEST(CheckIn, RepliesAboveTheOldCapAreReadAndTooLargeOnesRefuseTheirJob) {
    Rig rig(std::chrono::seconds(300));  // replies of tens of megabytes on a loaded machine
    rig.connect(42);
    // A signed job of about 6 MiB (a long argument text) is read and gated like any other.
    json big = Rig::signed_job(6, 42, "no.such_action",
                               {{"args_json", json{{"note", std::string(6u << 20, 'a')}}.dump()}});
    json poll_reply{{"job", big}};
    rig.svc.route("POST", kDevicePath, [&](const RecordedRequest& r) {
        if (json::parse(r.body).value("action", "") == "poll") return ScriptedReply{200, poll_reply.dump()};
        return ScriptedReply{200, "{}"};
    });
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 2s);
    ASSERT_EQ(rig.sent("finish").size(), 1u);
    // An unknown action still gets a finish report with a refusal summary, which shows the large
    // reply was read in full and reached the job checks.
    EXPECT_EQ(rig.sent("finish")[0]["summary"],
              "Refused by this computer: 'no.such_action' is not something this computer does.");

    // Past the check-in cap: the job is refused with a report naming it, and the view says why.
    std::string huge =
        R"({"poll_seconds":5,"job":{"job_id":77,"what":"Zip everything","nested":{"job_id":5,"what":"no"},"args_json":")";
    // The padding alone is as long as kMaxCheckInReplyBytes, so the body is surely over the cap.
    // The job's job_id and what come before the padding, where a cut-short read can still find
    // them, and the nested job_id must not be taken in place of the job's own.
    huge += std::string(kMaxCheckInReplyBytes, 'a');
    huge += R"("}})";
    rig.svc.route("POST", kDevicePath, [&](const RecordedRequest& r) {
        if (json::parse(r.body).value("action", "") == "poll") return ScriptedReply{200, huge};
        return ScriptedReply{200, "{}"};
    });
    // An oversized reply waits 30 s like a failed check-in, yet a refusal is still reported for
    // job 77.
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s);
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 2u);
    EXPECT_EQ(finish[1], (json{{"action", "finish"},
                               {"job_id", 77},
                               {"ok", false},
                               {"summary", "Refused by this computer: The job was too large to read."}}));
    std::lock_guard lk(rig.h.mu);
    // The activity entry takes its title from the job's what, which was read before the cut.
    EXPECT_EQ(rig.h.log.back().what, "Zip everything");
    EXPECT_EQ(rig.h.log.back().status, "refused");
    EXPECT_EQ(rig.h.log.back().note, "The job was too large to read.");
    EXPECT_EQ(rig.h.error, std::optional<std::string>(kJobTooLargeSentence));
}

// `text` as one gzip stream.
std::string gzipped(const std::string& text) {
    // The buffer is sized at 1% of the input plus 4096 bytes, which only fits text that compresses
    // as well as this repetitive padding. used receives the compressed length, and the string is
    // cut down to it at the end.
    std::string out(text.size() / 100 + 4096, '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    // Raw format writes the entry's data with no archive wrapper, so together with the gzip filter
    // the output is a plain gzip stream.
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(a, text.data(), text.size()), static_cast<la_ssize_t>(text.size()));
    archive_entry_free(e);
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    out.resize(used);
    return out;
}

TEST(CheckIn, ATooLargeReplyWithoutAReadableJobIdIsAFailedCheckIn) {
    // The padding is 1024 bytes past the cap, so every case is over it even before the JSON around
    // it is counted.
    const std::string padding(kMaxCheckInReplyBytes + 1024, 'a');
    const std::string only_padding = R"({"poll_seconds":5,"padding":")" + padding + R"("})";
    struct Case {
        const char* name;
        ScriptedReply reply;
    };
    // In every case no job_id can be read from the job before the cut. The first has no job at
    // all, the second puts the job's id after the padding, the third has an id only in another
    // object, and the gzip body grows past the cap only once inflated.
    const std::vector<Case> cases = {
        {"padding only", {200, only_padding}},
        {"the job's id after the cut",
         {200, R"({"job":{"what":"Zip everything","args_json":")" + padding + R"(","job_id":9}})"}},
        {"an id outside the job", {200, R"({"other":{"job_id":5},"job":{"what":"x","a":")" + padding + R"("}})"}},
        {"gzip inflating past the cap",
         {200, gzipped(only_padding), "application/json", {}, false, {{"content-encoding", "gzip"}}}},
    };
    for (const auto& c : cases) {
        // Each body sent stays below twice the cap; the gzip body is far smaller still.
        ASSERT_LT(c.reply.body.size(), kMaxCheckInReplyBytes * 2) << c.name;
        Rig rig(std::chrono::seconds(300));
        rig.connect(42);
        {
            std::lock_guard lk(rig.h.mu);
            rig.h.server = json{{"poll_seconds", 20}};
        }
        rig.svc.route("POST", kDevicePath, [&](const RecordedRequest& r) {
            if (json::parse(r.body).value("action", "") == "poll") return c.reply;
            return ScriptedReply{200, "{}"};
        });
        // With no readable id there is nothing to refuse, so this is a plain failed check-in: 30
        // s, the generic error, no activity entry, and an untouched server view.
        EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s) << c.name;
        EXPECT_TRUE(rig.sent("finish").empty()) << c.name;
        std::lock_guard lk(rig.h.mu);
        EXPECT_TRUE(rig.h.log.empty()) << c.name;
        EXPECT_EQ(rig.h.error, std::optional<std::string>("Remote Helper could not check in.")) << c.name;
        EXPECT_EQ(rig.h.server, json({{"poll_seconds", 20}})) << c.name;
    }
}

TEST(CheckIn, AJobIdPastTheIntegerRangeIsNoValidId) {
    Rig rig;
    rig.connect(42);
    // Signed over the id's digits, as the service would sign it.
    json job = Rig::signed_job(1, 42, "network.ping_host");
    std::string text = job.dump();
    // This is 2^64, one more than the largest 64-bit unsigned value.
    const std::string digits = "18446744073709551616";
    // Exactly the ten characters of "job_id":1 are replaced, leaving the rest of the signed text
    // as it was.
    text.replace(text.find("\"job_id\":1"), 10, "\"job_id\":" + digits);
    rig.svc.route("POST", kDevicePath, [&](const RecordedRequest& r) {
        if (json::parse(r.body).value("action", "") == "poll") return ScriptedReply{200, R"({"job":)" + text + "}"};
        return ScriptedReply{200, "{}"};
    });
    check_in_once(rig.h, rig.f.app);
    auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 1u);
    // The refusal reports job id 0 because no valid id could be read.
    EXPECT_EQ(finish[0]["job_id"], 0);
    EXPECT_EQ(finish[0]["summary"], "Refused by this computer: The job had no valid id.");
}

TEST(CheckIn, NoCredentialsNoRequest) {
    Rig rig;
    // With no device there is no request, and the wait is 30 s.
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s);
    rig.connect(42);
    // Unprotecting the stored credentials now fails, so again nothing is sent and no error is
    // shown to the person.
    rig.f.protection->fail_unprotect = true;
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s);
    EXPECT_TRUE(rig.svc.requests().empty());
    EXPECT_FALSE(rig.error());
}

// The loop itself, with waits that block until virtual time is advanced.
struct LoopRig : Rig {
    // Holding the fake clock makes each wait block until the test advances virtual time.
    LoopRig() { f.clock->hold(true); }
    // Waits (real time) until the loop has asked for `n` waits and is blocked in the last.
    bool blocked_in_wait(size_t n) {
        // waiting() == 1 means the loop thread is parked inside a wait and not between two waits.
        return eventually([&] { return f.clock->waits().size() >= n && f.clock->waiting() == 1; });
    }
};

TEST(CheckInLoop, FirstPauseIsPlainAndWakeUpsEndLaterWaits) {
    LoopRig rig;
    rig.connect(42, {}, true);
    // Three replies are queued; the middle one is delayed 400 ms in real time so a wake-up can
    // arrive while that check-in is in flight.
    rig.svc.reply("POST", kDevicePath, {200, R"({"poll_seconds":60})"});
    ScriptedReply slow{200, R"({"poll_seconds":60})"};
    slow.delay = 400ms;
    rig.svc.reply("POST", kDevicePath, slow);
    rig.svc.reply("POST", kDevicePath, {200, R"({"poll_seconds":60})"});

    init_helper(rig.h, rig.f.app);
    EXPECT_TRUE(rig.h.paused.load());  // from the record, before any check-in
    ASSERT_TRUE(rig.blocked_in_wait(1));
    EXPECT_EQ(rig.f.clock->waits()[0], 5s);
    // A wake-up does not shorten the first pause...
    rig.h.wake.notify();
    std::this_thread::sleep_for(100ms);
    // Still one wait and no request: the wake-up did not end the first 5 s wait.
    EXPECT_EQ(rig.f.clock->waits().size(), 1u);
    EXPECT_TRUE(rig.svc.requests().empty());
    rig.f.clock->advance(5s);
    // ...it is kept and ends the first wait after the first check-in at once.
    ASSERT_TRUE(rig.svc.wait_for_requests(kDevicePath, 2));
    // A wake-up while a check-in is in flight ends the wait that follows it.
    rig.h.wake.notify();
    // The third request comes without any clock advance, because the 60 s wait after the delayed
    // check-in ended at once on the wake-up sent during it.
    ASSERT_TRUE(rig.svc.wait_for_requests(kDevicePath, 3));
    ASSERT_TRUE(rig.blocked_in_wait(4));
    // Four waits are recorded: 5 s, then 60 s after each check-in. The first two 60 s waits were
    // cut short by wake-ups, and the fourth is the one now blocking.
    EXPECT_EQ(rig.f.clock->waits(), (std::vector<std::chrono::milliseconds>{5s, 60s, 60s, 60s}));
    std::this_thread::sleep_for(100ms);
    // No fourth request arrives within 100 ms of real time, which shows the last wait is really
    // blocking.
    EXPECT_EQ(rig.svc.requests_to(kDevicePath).size(), 3u);
    rig.f.clock->advance(60s);
    ASSERT_TRUE(rig.svc.wait_for_requests(kDevicePath, 4));
}

TEST(CheckInLoop, RecordFromAnotherUserNeverChecksIn) {
    LoopRig rig;
    rig.connect(42);
    rig.f.protection->fail_unprotect = true;
    init_helper(rig.h, rig.f.app);
    ASSERT_TRUE(rig.blocked_in_wait(1));
    for (size_t i = 1; i <= 3; ++i) {
        // Each advance ends the most recent wait exactly, letting the loop take its next turn.
        rig.f.clock->advance(rig.f.clock->waits().back());
        ASSERT_TRUE(rig.blocked_in_wait(i + 1));
    }
    // After the 5 s start, every turn waits 30 s, the same as a check-in that cannot read its
    // credentials.
    EXPECT_EQ(rig.f.clock->waits(), (std::vector<std::chrono::milliseconds>{5s, 30s, 30s, 30s}));
    EXPECT_TRUE(rig.svc.requests().empty());
    std::lock_guard lk(rig.h.mu);
    EXPECT_TRUE(rig.h.device);  // still shown as connected
    // Failing to read the credentials is not shown to the person as an error.
    EXPECT_FALSE(rig.h.error);
}

TEST(CheckInLoop, RevokedThenNotConnectedRhythm) {
    LoopRig rig;
    rig.connect(42);
    rig.svc.reply_json("POST", kDevicePath, 401, R"({"revoked":true})");
    init_helper(rig.h, rig.f.app);
    ASSERT_TRUE(rig.blocked_in_wait(1));
    rig.f.clock->advance(5s);
    ASSERT_TRUE(rig.blocked_in_wait(2));
    rig.f.clock->advance(60s);
    ASSERT_TRUE(rig.blocked_in_wait(3));
    // The waits are 5 s at the start, 60 s after the revoking 401, then 30 s as not connected.
    EXPECT_EQ(rig.f.clock->waits(), (std::vector<std::chrono::milliseconds>{5s, 60s, 30s}));
    EXPECT_EQ(rig.svc.requests_to(kDevicePath).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(rig.record_path()));
}

TEST(InitHelper, LoadsTheRecordOrNothing) {
    {
        Rig rig;
        rig.connect(42, {}, true);
        // The new Helper points at the same cfg folder the record lives in, so init_helper has to
        // read the record from disk.
        Helper fresh(HttpClient({}), rig.svc.base_url(), rig.dir.path / "cfg");
        rig.f.clock->hold(true);
        init_helper(fresh, rig.f.app);
        EXPECT_TRUE(fresh.paused.load());
        std::lock_guard lk(fresh.mu);
        ASSERT_TRUE(fresh.device);
        EXPECT_EQ(fresh.device->device_id, 42u);
        rig.f.app.runtime->shutdown();  // ends the loop before `fresh` goes
    }
    {
        // A malformed file is left as it is and the computer counts as not connected.
        Rig rig;
        std::filesystem::create_directories(rig.dir.path / "cfg");
        // This is valid JSON followed by extra text; the whole text must parse, so the record is
        // rejected.
        const std::string bad = "{\"device_id\": 1} trailing";
        ASSERT_TRUE(atomic_write_file(rig.record_path(), bad));
        Helper fresh(HttpClient({}), rig.svc.base_url(), rig.dir.path / "cfg");
        rig.f.clock->hold(true);
        init_helper(fresh, rig.f.app);
        EXPECT_FALSE(fresh.paused.load());
        {
            std::lock_guard lk(fresh.mu);
            EXPECT_FALSE(fresh.device);
            EXPECT_FALSE(fresh.error);
        }
        std::string text;
        {
            auto read_back = read_file(rig.record_path());
            ASSERT_TRUE(read_back.ok()) << read_back.error();
            text = std::move(*read_back);
        }
        // The rejected file is left byte for byte as it was.
        EXPECT_EQ(text, bad);
        rig.f.app.runtime->shutdown();
    }
}

TEST(InitHelper, RemovesCopiesLeftByInterruptedSaves) {
    Rig rig;
    rig.connect(42);
    const auto dir = rig.dir.path / "cfg";
    const std::string record = [&] {
        std::string t;
        if (auto read_back = read_file(rig.record_path()); read_back.ok()) t = std::move(*read_back);
        return t;
    }();
    // Files named like temporary copies of the record, with suffixes such as 12345 or 9, are
    // deleted, while near-miss names in the next loop are kept.
    for (const char* name : {".remote-helper.json.tmp-12345", ".remote-helper.json.tmp-9"})
        ASSERT_TRUE(atomic_write_file(dir / name, record));
    for (const char* name : {"remote-helper-activity.log", "notes.json.tmp-1", ".remote-helper.json.bak"})
        ASSERT_TRUE(atomic_write_file(dir / name, "keep"));
    Helper fresh(HttpClient({}), rig.svc.base_url(), dir);
    rig.f.clock->hold(true);
    init_helper(fresh, rig.f.app);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".remote-helper.json.bak", "notes.json.tmp-1",
                                              "remote-helper-activity.log", "remote-helper.json"}));
    {
        std::lock_guard lk(fresh.mu);
        // The real record still loads after the clean-up.
        EXPECT_TRUE(fresh.device);
    }
    rig.f.app.runtime->shutdown();
}

TEST(SaveRecord, WritesPrivatelyDropsUnknownKeysAndDeletesWhenForgotten) {
    Rig rig;
    rig.connect(42);
    std::string text;
    {
        auto read_back = read_file(rig.record_path());
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        text = std::move(*read_back);
    }
    json j = json::parse(text);
    // An unknown key is added on disk; loading ignores it, and saving writes only the fields it
    // knows.
    j["extra"] = 1;
    ASSERT_TRUE(atomic_write_file(rig.record_path(), j.dump()));
    auto loaded = load_helper_state(rig.h);
    ASSERT_TRUE(loaded);
    {
        std::lock_guard lk(rig.h.mu);
        rig.h.device = loaded;
    }
    save_helper_state(rig.h);
    {
        auto read_back = read_file(rig.record_path());
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        text = std::move(*read_back);
    }
    // The saved text equals record_to_text of the loaded record, so the file format is exactly
    // that function's output.
    EXPECT_EQ(text, record_to_text(*loaded));
    EXPECT_EQ(text.find("extra"), std::string::npos);
    // The secrets are stored protected only.
    EXPECT_EQ(text.find(coretest::kTestSecret), std::string::npos);
    EXPECT_EQ(text.find(coretest::kTestToken), std::string::npos);
#ifndef _WIN32
    // Mode bits are POSIX's; on Windows the record is private by living in the user's profile.
    EXPECT_EQ(std::filesystem::status(rig.record_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    EXPECT_TRUE(forget_device(rig.h, rig.f.app, kRemovedByPerson));
    // forget_device deletes the record file and returns true.
    EXPECT_FALSE(std::filesystem::exists(rig.record_path()));
    // Saving with no record and no file is harmless.
    save_helper_state(rig.h);
    EXPECT_FALSE(std::filesystem::exists(rig.record_path()));
}

TEST(SaveRecord, NoDataFolderNothingIsWritten) {
    Rig rig;
    Helper nowhere(HttpClient({}), rig.svc.base_url(), std::nullopt);
    {
        std::lock_guard lk(nowhere.mu);
        // A default record is set, so the save has something it would write if there were a
        // folder.
        nowhere.device = Saved{};
    }
    save_helper_state(nowhere);
    EXPECT_FALSE(helper_state_path(nowhere));
    EXPECT_FALSE(load_helper_state(nowhere));
}

TEST(SaveRecord, ConcurrentSavesLeaveTheNewestRecord) {
    Rig rig;
    rig.connect(42);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                {
                    std::lock_guard lk(rig.h.mu);
                    rig.h.device->executed.push_back(static_cast<std::uint64_t>(t * 1000 + i));
                }
                save_helper_state(rig.h);
            }
        });
    for (auto& th : threads) th.join();
    auto loaded = load_helper_state(rig.h);
    ASSERT_TRUE(loaded);
    std::lock_guard lk(rig.h.mu);
    EXPECT_EQ(*loaded, *rig.h.device);
    // 4 threads × 50 ids = 200 ids in the newest record.
    EXPECT_EQ(loaded->executed.size(), 200u);
}

}  // namespace
}  // namespace kf::helper
