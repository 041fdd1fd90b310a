/*
 * Integration tests for the helper's enrolment commands (preview, enrol and the pending code from
 * a link), run against the scripted service that HelperFixture provides. Most tests script a reply
 * with reply_json, always or always_json, call a helper_* command with helper and app, and then
 * check three things: what reached the service through requests_to, the helper's fields, and what
 * was written to the record file and shown in the shell. Every failure case also checks that
 * nothing was stored, that no record file exists, and that the user sees the exact sentence
 * expected. The device, log, pending_code and enrolling fields are read only while holding
 * helper->mu.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands_fixture.h"
#include "helper/enrolment.h"
#include "helper/requests.h"
#include "helper/state_view.h"
#include "common/version.h"

namespace kf::helper {
namespace {

using kf::testing::ScriptedReply;
using testing::HelperFixture;
using testing::read_text;

// A complete successful enrol reply. The "extra" field is unknown and must be tolerated. Its
// consents say owner_approvals is false, so when a test asks for true, the stored consents show
// the service's answer wins.
const char* kEnrollReply = R"({"device_token":"tok-abc","signing_secret":"sec-xyz","device_id":314,
  "name":"Front desk PC","workspace":"Harbour Bakery","owner_hint":"Sam","consents":{"owner_approvals":false},
  "extra":"ignored"})";

class EnrolTest : public HelperFixture {};

// Preview hands the service's JSON back untouched, including null and unknown fields. The code is
// trimmed before sending, so "  KP-DEVEL-OPMNT \n" goes out as "KP-DEVEL-OPMNT". No authorization
// header is sent, since there are no credentials yet.
TEST_F(EnrolTest, PreviewAnswersTheReplyUnchanged) {
    service.reply_json("POST", "/api/remote/enroll/preview", 200,
                       R"({"workspace":"Harbour Bakery","verified":true,"owner_hint":null,"x":[1,2]})");
    auto r = helper_preview(*helper, app, "  KP-DEVEL-OPMNT \n");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(),
              (json{{"workspace", "Harbour Bakery"}, {"verified", true}, {"owner_hint", nullptr}, {"x", {1, 2}}}));
    auto reqs = service.requests_to("/api/remote/enroll/preview");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(parse_json(reqs[0].body), (json{{"code", "KP-DEVEL-OPMNT"}}));
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
    EXPECT_EQ(reqs[0].headers["user-agent"], testing::helper_user_agent());
    // Nothing local changed.
    EXPECT_EQ(helper_state_view(*helper)["enrolled"], false);
    EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(EnrolTest, PreviewAndEnrolFailures) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string sentence;
    };
    // The shown sentence is the reply's "message" when that is a string, even an empty one.
    // Otherwise it is the fixed fallback, which also covers HTML bodies and a 201 status, because
    // only 200 counts as success here.
    const Case cases[] = {
        {"404 with message",
         {404, R"({"message":"That code has expired. Ask for a new one."})"},
         "That code has expired. Ask for a new one."},
        {"400 without message", {400, R"({"error":"bad"})"}, "That code did not work."},
        {"message not a string", {403, R"({"message":7})"}, "That code did not work."},
        {"empty message shown as is", {403, R"({"message":""})"}, ""},
        {"html body", {502, "<html>Bad gateway</html>", "text/html"}, "That code did not work."},
        {"201 is not success", {201, R"({"device_token":"a","signing_secret":"b"})"}, "That code did not work."},
    };
    for (const auto& c : cases) {
        // Both endpoints get the same scripted reply, so each case checks that preview and enrol
        // map a failure to the same sentence.
        always("/api/remote/enroll/preview", c.reply);
        always("/api/remote/enroll", c.reply);
        auto p = helper_preview(*helper, app, "KP-ABCDE-FGHJK");
        EXPECT_FALSE(p.ok()) << c.name;
        EXPECT_EQ(p.error(), c.sentence) << c.name;
        auto e = helper_enroll(*helper, app, "KP-ABCDE-FGHJK", "Till", "Harbour Bakery", false);
        EXPECT_FALSE(e.ok()) << c.name;
        EXPECT_EQ(e.error(), c.sentence) << c.name;
        EXPECT_FALSE(std::filesystem::exists(record_path())) << c.name;
    }
    EXPECT_EQ(helper_state_view(*helper)["enrolled"], false);
}

TEST_F(EnrolTest, UnreachableServiceGivesTheCannotReachSentence) {
    // closed_address points the helper at an address nothing listens on. A transport failure gives
    // a different sentence from any reply the service sends.
    make_helper(closed_address());
    auto p = helper_preview(*helper, app, "KP-ABCDE-FGHJK");
    EXPECT_EQ(p.error(), "Can't reach Kelpford. Check the internet connection.");
    auto e = helper_enroll(*helper, app, "KP-ABCDE-FGHJK", "Till", "Harbour Bakery", false);
    EXPECT_EQ(e.error(), "Can't reach Kelpford. Check the internet connection.");
    EXPECT_FALSE(e.ok());
}

TEST_F(EnrolTest, EnrolConnectsStoresAndWakesTheCheckIn) {
    service.reply_json("POST", "/api/remote/enroll", 200, kEnrollReply);
    {
        std::lock_guard lock(helper->mu);
        helper->pending_code = "KP-DEVEL-OPMNT";
        helper->error = "This computer was removed from Remote Helper. Nobody can work on it any more.";
    }
    helper->paused = true;
    // The code and the device name are trimmed, but confirmed_workspace is sent exactly as typed
    // ("  Harbour Bakery "). The owner_approvals request is true.
    auto r = helper_enroll(*helper, app, " KP-DEVEL-OPMNT ", "  Front desk PC ", "  Harbour Bakery ", true);
    ASSERT_TRUE(r.ok()) << r.error();

    // What went to the service.
    auto reqs = service.requests_to("/api/remote/enroll");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
    EXPECT_EQ(parse_json(reqs[0].body), (json{{"code", "KP-DEVEL-OPMNT"},
                                              {"device_name", "Front desk PC"},
                                              {"os", enroll_os_text()},
                                              {"confirmed_workspace", "  Harbour Bakery "},
                                              {"owner_approvals", true},
                                              {"app_version", std::string(kAppVersion)}}));

    // The answer and the emitted view.
    const json& view = r.value();
    // Name and workspace come from the reply, not the arguments. Every consent is false, including
    // owner_approvals, because the reply refused what the request asked for.
    EXPECT_EQ(view["enrolled"], true);
    EXPECT_EQ(view["name"], "Front desk PC");
    EXPECT_EQ(view["workspace"], "Harbour Bakery");
    EXPECT_EQ(view["paused"], false);
    EXPECT_EQ(view["show_banner"], true);
    EXPECT_EQ(view["owner_hint"], "Sam");
    EXPECT_EQ(view["error"], nullptr);
    EXPECT_EQ(view["consents"],
              (json{{"fix", false}, {"tasks", false}, {"screen", false}, {"auto", false}, {"owner_approvals", false}}));
    ASSERT_EQ(view["log"].size(), 1u);
    EXPECT_EQ(view["log"][0]["what"], "Connected this computer to Harbour Bakery");
    EXPECT_EQ(view["log"][0]["status"], "done");
    EXPECT_EQ(shell->last_view(), view);
    EXPECT_EQ(shell->item("helper_status").text, "Remote Helper: ready");
    EXPECT_EQ(shell->item("helper_pause").enabled, true);
    EXPECT_FALSE(helper->paused.load());
    {
        std::lock_guard lock(helper->mu);
        EXPECT_FALSE(helper->pending_code);
        EXPECT_FALSE(helper->enrolling);
    }
    // The enrolment raised the wake signal, so the check-in loop runs at once instead of waiting
    // for its next turn.
    EXPECT_TRUE(helper->wake.take());

    // The file: credentials only in protected form.
    auto file = record_file();
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["device_id"], 314);
    EXPECT_EQ((*file)["paused"], false);
    EXPECT_EQ((*file)["executed"], json::array());
    EXPECT_EQ(unprotect_secret(app, (*file)["token"].get<std::string>()), "tok-abc");
    EXPECT_EQ(unprotect_secret(app, (*file)["secret"].get<std::string>()), "sec-xyz");
    EXPECT_EQ(read_text(record_path()).find("tok-abc"), std::string::npos);
    auto creds = device_credentials(*helper, app);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->token, "tok-abc");
    EXPECT_EQ(creds->secret, "sec-xyz");
    // The activity log gets a tab-separated line with status "done" and the connection text.
    EXPECT_NE(read_text(data_dir / "remote-helper-activity.log")
                  .find("\tdone\tConnected this computer to Harbour Bakery\t\n"),
              std::string::npos);

    // A second enrolment is refused before anything is sent.
    auto again = helper_enroll(*helper, app, "KP-DEVEL-OPMNT", "x", "Harbour Bakery", false);
    EXPECT_EQ(again.error(), "This computer is already connected.");
    EXPECT_EQ(service.requests_to("/api/remote/enroll").size(), 1u);
}

TEST_F(EnrolTest, ReplyFieldsOfOtherTypes) {
    struct Case {
        const char* name;
        const char* reply;
        std::uint64_t device_id;
        std::string name_, workspace, activity;
        json owner_hint;
        bool owner_approvals;
    };
    // Only device_token and signing_secret are required. Fields of the wrong type fall back to
    // defaults, so device_id is 0 for -4 or 3.5, and name and workspace are empty. A workspace
    // that is missing or not a string gives "Kelpford" in the activity text, while an empty string
    // is used as is, giving "Connected this computer to ".
    const Case cases[] = {
        {"bare", R"({"device_token":"t","signing_secret":"s"})", 0, "", "", "Connected this computer to Kelpford",
         nullptr, false},
        {"wrong types", R"({"device_token":"t","signing_secret":"s","device_id":-4,"name":5,"workspace":null,
           "owner_hint":12,"consents":{"owner_approvals":"yes"}})",
         0, "", "", "Connected this computer to Kelpford", nullptr, false},
        {"fractional id, empty workspace",
         R"({"device_token":"t","signing_secret":"s","device_id":3.5,"workspace":""})", 0, "", "",
         "Connected this computer to ", nullptr, false},
        {"service grants owner approvals", R"({"device_token":"t","signing_secret":"s","device_id":9,
           "owner_hint":"Sam","consents":{"owner_approvals":true}})",
         9, "", "", "Connected this computer to Kelpford", "Sam", true},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(helper->mu);
            // Clear the device and log each round. Otherwise the "already connected" check would
            // refuse the next case.
            helper->device.reset();
            helper->log.clear();
        }
        always_json("/api/remote/enroll", 200, c.reply);
        auto r = helper_enroll(*helper, app, "KP-ABCDE-FGHJK", "Till", "Harbour Bakery", false);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        std::lock_guard lock(helper->mu);
        ASSERT_TRUE(helper->device) << c.name;
        EXPECT_EQ(helper->device->device_id, c.device_id) << c.name;
        EXPECT_EQ(helper->device->name, c.name_) << c.name;
        EXPECT_EQ(helper->device->workspace, c.workspace) << c.name;
        EXPECT_EQ(helper->device->owner_hint ? json(*helper->device->owner_hint) : json(nullptr), c.owner_hint)
            << c.name;
        EXPECT_EQ(helper->device->consents.owner_approvals, c.owner_approvals) << c.name;
        EXPECT_EQ(helper->log.back().what, c.activity) << c.name;
    }
}

TEST_F(EnrolTest, BadRepliesAndProtectionFailuresStoreNothing) {
    struct Case {
        const char* name;
        std::string body;
        // With 0 the first protect call (the token's) fails; with 1 the second call (the secret's)
        // fails.
        int fail_protect_after;  // -1: protection works
        std::string sentence;
    };
    const Case cases[] = {
        {"no signing secret", R"({"device_token":"t","device_id":1})", -1, "The server did not answer properly."},
        {"token not a string", R"({"device_token":5,"signing_secret":"s"})", -1, "The server did not answer properly."},
        {"not json", "<html>ok</html>", -1, "The server did not answer properly."},
        {"empty body", "", -1, "The server did not answer properly."},
        {"array", "[1]", -1, "The server did not answer properly."},
        {"token cannot be protected", R"({"device_token":"t","signing_secret":"s"})", 0, kCouldNotProtectKey},
        {"secret cannot be protected", R"({"device_token":"t","signing_secret":"s"})", 1, kCouldNotProtectKey},
    };
    {
        std::lock_guard lock(helper->mu);
        // A pending code is set so the test can check that a failed enrolment keeps it, whereas
        // success clears it.
        helper->pending_code = "KP-ABCDE-FGHJK";
    }
    for (const auto& c : cases) {
        protection->protect_calls = 0;
        protection->fail_protect_after = c.fail_protect_after;
        always("/api/remote/enroll", ScriptedReply{200, c.body});
        auto r = helper_enroll(*helper, app, "KP-ABCDE-FGHJK", "Till", "Harbour Bakery", false);
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.sentence) << c.name;
        EXPECT_FALSE(std::filesystem::exists(record_path())) << c.name;
        std::lock_guard lock(helper->mu);
        EXPECT_FALSE(helper->device) << c.name;
        EXPECT_FALSE(helper->enrolling) << c.name;
        EXPECT_EQ(helper->pending_code, "KP-ABCDE-FGHJK") << c.name;
        EXPECT_TRUE(helper->log.empty()) << c.name;
    }
    // Across every failure, nothing woke the check-in loop and no view reached the shell.
    EXPECT_FALSE(helper->wake.take());
    EXPECT_TRUE(shell->sent().empty());
}

TEST_F(EnrolTest, ConfirmedWorkspaceMustNotBeBlank) {
    // A workspace made only of whitespace counts as blank and is refused before any request is
    // made.
    for (const char* blank : {"", "   ", "\t\n"}) {
        auto r = helper_enroll(*helper, app, "KP-ABCDE-FGHJK", "Till", blank, true);
        EXPECT_EQ(r.error(), "Confirm who you are connecting this computer to.");
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(EnrolTest, OnlyOneEnrolmentAtATime) {
    // The 400 ms delay keeps the first enrolment in flight. wait_for_requests makes sure it has
    // reached the service before the second attempt runs, so the second one sees the enrolling
    // flag and gets kAlreadyConnecting instead of racing.
    ScriptedReply slow{200, kEnrollReply};
    slow.delay = std::chrono::milliseconds(400);
    service.reply("POST", "/api/remote/enroll", slow);
    auto first = std::async(std::launch::async, [&] {
        return helper_enroll(*helper, app, "KP-ABCDE-FGHJK", "Till", "Harbour Bakery", false);
    });
    ASSERT_TRUE(service.wait_for_requests("/api/remote/enroll", 1));
    auto second = helper_enroll(*helper, app, "KP-ABCDE-FGHJK", "Till", "Harbour Bakery", false);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kAlreadyConnecting);
    auto r = first.get();
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(service.requests_to("/api/remote/enroll").size(), 1u);
    // The flag is cleared once the enrolment has ended.
    std::lock_guard lock(helper->mu);
    EXPECT_FALSE(helper->enrolling);
}

TEST_F(EnrolTest, PendingCodeFromALink) {
    // Each call brings the helper window forward, and the later code replaces the earlier one.
    set_pending_code(*helper, app, "KP-AAAAA-BBBBB");
    set_pending_code(*helper, app, "KP-CCCCC-DDDDD");
    EXPECT_EQ(shell->opened, (std::vector<std::string>{"helper", "helper"}));
    EXPECT_EQ(shell->last_view()->at("pending_code"), "KP-CCCCC-DDDDD");
    EXPECT_EQ(helper_state_view(*helper)["pending_code"], "KP-CCCCC-DDDDD");

    // While connected the code is still kept and the window still comes forward, but the
    // connected view does not carry it.
    connect();
    set_pending_code(*helper, app, "KP-EEEEE-FFFFF");
    EXPECT_EQ(shell->opened.size(), 3u);
    EXPECT_EQ(shell->last_view()->count("pending_code"), 0u);
    std::lock_guard lock(helper->mu);
    EXPECT_EQ(helper->pending_code, "KP-EEEEE-FFFFF");
}

}  // namespace
}  // namespace kf::helper
