/*
 * Exercises the Remote Helper's command entry points against the fixture's loopback service. Each
 * test connects a record or leaves none, scripts the device route, calls one command and checks
 * its result or its exact error sentence, then the saved record file, the request bodies and token
 * header, the wake flag, and what reached the shell, tray and notifier. Table-driven cases rebuild
 * the Helper, sometimes aimed at an address where nothing listens, to cover service down, refused
 * and unusable-credential paths. Several cases show that a local change is kept, or refused,
 * regardless of what the service answers.
 */
#include "helper/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands_fixture.h"
#include "helper/checkin.h"
#include "helper/requests.h"
#include "helper/state_view.h"

namespace kf::helper {
namespace {

using kf::testing::ScriptedReply;
using testing::HelperFixture;

// The same route that device_bodies filters on.
constexpr const char* kDevice = "/api/remote/device";
// The sentence every command returns when the Helper is aimed at closed_address().
constexpr const char* kCannotReachText = "Can't reach Kelpford. Check the internet connection.";

class CommandsTest : public HelperFixture {};

// Before and after connect, the command returns exactly what helper_state_view builds.
TEST_F(CommandsTest, StateAnswersTheView) {
    auto r = helper_state(*helper, app);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), helper_state_view(*helper));
    connect();
    EXPECT_EQ(helper_state(*helper, app).value()["enrolled"], true);
}

// A confirmed pause sends only the action and flag, authorised with the token that connect sealed
// and the command unsealed again.
TEST_F(CommandsTest, PauseConfirmedByTheService) {
    connect();
    always_json(kDevice, 200, "{}");
    auto r = helper_pause(*helper, app, true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["paused"], true);
    EXPECT_TRUE(helper->paused.load());
    EXPECT_EQ((*record_file())["paused"], true);
    EXPECT_EQ(device_bodies("pause"), std::vector<json>{(json{{"action", "pause"}, {"paused", true}})});
    auto reqs = service.requests_to(kDevice);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer device-token-1");
    // The command raised the helper's wake signal, so a waiting loop would run at once.
    EXPECT_TRUE(helper->wake.take());
    EXPECT_EQ(shell->item("helper_status").text, "Remote Helper: paused");
    EXPECT_EQ(shell->item("helper_pause").checked, true);

    // The same always route keeps answering 200, so the resume is confirmed too and the tray reads
    // ready again.
    auto resumed = helper_pause(*helper, app, false);
    ASSERT_TRUE(resumed.ok());
    EXPECT_FALSE(helper->paused.load());
    EXPECT_EQ((*record_file())["paused"], false);
    EXPECT_EQ(shell->item("helper_status").text, "Remote Helper: ready");
}

// Whatever goes wrong remotely, the switch, record file, view, last shell event and tray all keep
// the new paused value; only the returned error differs.
TEST_F(CommandsTest, PauseKeepsTheLocalChangeWhenTheServiceDoesNotConfirm) {
    struct Case {
        const char* name;
        bool service_down;
        ScriptedReply reply;
        std::string sentence;
    };
    // A JSON message is passed through as the sentence, plain text falls back to a fixed sentence,
    // and no connection gives the reach sentence.
    const Case cases[] = {
        {"service down", true, {}, kCannotReachText},
        {"500 without message", false, {500, "oops", "text/plain"}, "Paused here; the server did not confirm yet."},
        {"409 with message",
         false,
         {409, R"({"message":"Your team paused this computer already."})"},
         "Your team paused this computer already."},
    };
    for (const auto& c : cases) {
        // A new Helper per case, over the same data_dir, so connect below rewrites the same file.
        make_helper(c.service_down ? closed_address() : service.base_url());
        connect();
        // connect leaves the switch alone, so each case starts from not paused.
        helper->paused = false;
        always(kDevice, c.reply);
        auto r = helper_pause(*helper, app, true);
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.sentence) << c.name;
        EXPECT_TRUE(helper->paused.load()) << c.name;
        EXPECT_EQ((*record_file())["paused"], true) << c.name;
        EXPECT_EQ(helper_state_view(*helper)["paused"], true) << c.name;
        EXPECT_EQ(shell->last_view()->at("paused"), true) << c.name;
        EXPECT_EQ(shell->item("helper_pause").checked, true) << c.name;
    }
}

// Without a record the command still succeeds and reports not enrolled.
TEST_F(CommandsTest, PauseWithoutUsableCredentialsStaysLocal) {
    // Not connected: only the switch changes, nothing is sent, the loop is woken.
    auto r = helper_pause(*helper, app, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["enrolled"], false);
    EXPECT_TRUE(helper->paused.load());
    EXPECT_TRUE(helper->wake.take());

    // Connected but the credentials cannot be unprotected (a record from another user).
    connect();
    // The saved tokens can no longer be unsealed, so the command cannot authorise a request.
    protection->fail_unprotect = true;
    auto p = helper_pause(*helper, app, false);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(helper->paused.load());
    EXPECT_EQ((*record_file())["paused"], false);
    EXPECT_TRUE(helper->wake.take());
    // Covers both halves of this test: neither pause reached the service.
    EXPECT_TRUE(service.requests().empty());
}

// Pauses from the tray and the page racing each other: the live switch, the record and
// the file always end up agreeing.
TEST_F(CommandsTest, RacingPausesLeaveSwitchAndRecordAgreeing) {
    // Six threads each make 40 calls; once they are joined, all three copies of the paused flag
    // must be equal.
    connect();
    // The unsealing failure keeps every call off the network, so the threads only contend for the
    // helper's local state.
    protection->fail_unprotect = true;  // stays local: no requests
    std::vector<std::thread> threads;
    threads.reserve(6);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // (t + i) % 3 mixes values across threads: for t = 0, i = 0 asks for pause and i = 1
            // for resume, while t = 2, i = 1 asks for pause.
            for (int i = 0; i < 40; ++i) (void)set_helper_paused(*helper, app, ((t + i) % 3) == 0);
        });
    }
    for (auto& th : threads) th.join();
    bool stored = false;
    {
        std::lock_guard lock(helper->mu);
        stored = helper->device->paused;
    }
    EXPECT_EQ(stored, helper->paused.load());
    EXPECT_EQ((*record_file())["paused"], helper->paused.load());
    EXPECT_EQ(shell->last_view()->at("paused"), helper->paused.load());
}

// The tray click returns before its work is done, so the test waits on the service for each
// request instead of checking at once.
TEST_F(CommandsTest, TrayClickFlipsThePauseOnATask) {
    connect();
    always_json(kDevice, 200, "{}");
    tray_pause_clicked(*helper, app);
    ASSERT_TRUE(service.wait_for_requests(kDevice, 1));
    EXPECT_EQ(device_bodies("pause").at(0)["paused"], true);
    EXPECT_TRUE(helper->paused.load());
    tray_pause_clicked(*helper, app);
    ASSERT_TRUE(service.wait_for_requests(kDevice, 2));
    EXPECT_EQ(device_bodies("pause").at(1)["paused"], false);
    // The task ends after its request; wait for the switch it already set and its emit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polled in real time for up to 15 seconds; an unset checked flag also keeps the loop waiting.
    while (shell->item("helper_pause").checked != false && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(helper->paused.load());
    EXPECT_EQ(shell->item("helper_pause").checked, false);
}

// The five booleans map in order to fix, tasks, screen, auto and owner_approvals, as the expected
// object below shows.
TEST_F(CommandsTest, ConsentsAreStoredOnlyAfterTheServiceConfirms) {
    EXPECT_EQ(helper_set_consents(*helper, app, true, true, true, true, true).error(),
              "This computer is not connected.");
    EXPECT_TRUE(service.requests().empty());

    connect(42, std::nullopt);
    // The service's message becomes the error; below, a non-JSON 500 gives a fixed sentence
    // instead.
    always(kDevice, ScriptedReply{503, R"({"message":"Try again in a minute."})"});
    auto failed = helper_set_consents(*helper, app, true, false, true, false, false);
    EXPECT_EQ(failed.error(), "Try again in a minute.");
    always(kDevice, ScriptedReply{500, "not json"});
    EXPECT_EQ(helper_set_consents(*helper, app, true, false, true, false, false).error(),
              "Could not save your choices.");
    // Neither failure changed the saved choices, and nothing was written to the activity log.
    EXPECT_EQ((*record_file())["consents"]["fix"], false);
    {
        std::lock_guard lock(helper->mu);
        EXPECT_TRUE(helper->log.empty());
    }

    always_json(kDevice, 200, "{}");
    // owner_approvals stays false here because it was not asked for.
    auto ok = helper_set_consents(*helper, app, true, false, true, true, false);
    ASSERT_TRUE(ok.ok()) << ok.error();
    const json want = {{"fix", true}, {"tasks", false}, {"screen", true}, {"auto", true}, {"owner_approvals", false}};
    EXPECT_EQ(ok.value()["consents"], want);
    EXPECT_EQ((*record_file())["consents"], want);
    EXPECT_EQ(device_bodies("consent").back(), (json{{"action", "consent"}, {"consents", want}}));
    EXPECT_EQ(ok.value()["log"].back()["what"], "Changed what your helpers may do");
    EXPECT_EQ(shell->last_view()->at("consents"), want);
}

// owner_approvals is sent and saved as true only when it is asked for and the record has an owner
// hint; the three other rows all give false.
TEST_F(CommandsTest, OwnerApprovalsNeedAnOwner) {
    struct Case {
        std::optional<std::string> owner_hint;
        bool asked;
        bool sent;
    };
    const Case cases[] = {
        {std::nullopt, true, false},
        {std::nullopt, false, false},
        {"Sam", true, true},
        {"Sam", false, false},
    };
    always_json(kDevice, 200, "{}");
    for (const auto& c : cases) {
        // Each row replaces the record with one carrying that row's owner hint.
        connect(42, c.owner_hint);
        auto r = helper_set_consents(*helper, app, false, false, false, false, c.asked);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(device_bodies("consent").back()["consents"]["owner_approvals"], c.sent);
        EXPECT_EQ((*record_file())["consents"]["owner_approvals"], c.sent);
    }
}

// An answer that arrives after the computer was removed (or connected anew) meanwhile
// must not land on the record that is there now.
TEST_F(CommandsTest, ConsentsNeverLandOnAnotherRecord) {
    // The handler runs while the request is in flight and swaps in a record for device 43, as a
    // remove-and-reconnect would.
    connect(42);
    service.route("POST", kDevice, [&](const kf::testing::RecordedRequest&) {
        // While the request is in flight the person removes the computer and connects again.
        std::lock_guard lock(helper->mu);
        // A copy of the current record, so only the id differs.
        Saved other = *helper->device;
        other.device_id = 43;
        helper->device = other;
        return ScriptedReply{200, "{}"};
    });
    auto r = helper_set_consents(*helper, app, true, true, true, true, false);
    ASSERT_TRUE(r.ok());
    // The confirmed choices were not put on device 43's record, neither in the returned view nor
    // on disk.
    EXPECT_EQ(r.value()["consents"]["fix"], false);
    EXPECT_EQ((*record_file())["consents"]["fix"], false);
}

// A missing job or session id is sent as 0, and the service's reply is returned unchanged. The
// mode is sent only in rows that carry a session id with approve; job 17 with mode show sends
// none, and the largest 64-bit job id goes through intact.
TEST_F(CommandsTest, DecideBodies) {
    connect();
    always_json(kDevice, 200, R"({"ok":true,"next":"soon"})");
    struct Case {
        std::optional<std::uint64_t> job_id, session_id;
        std::string decision;
        std::optional<std::string> mode;
        json body;
    };
    const Case cases[] = {
        {17,
         std::nullopt,
         "approve",
         "show",
         {{"action", "decide"}, {"job_id", 17}, {"session_id", 0}, {"decision", "approve"}}},
        {std::nullopt,
         5,
         "approve",
         "fix",
         {{"action", "decide"}, {"job_id", 0}, {"session_id", 5}, {"decision", "approve"}, {"mode", "fix"}}},
        {std::nullopt,
         std::nullopt,
         "decline",
         std::nullopt,
         {{"action", "decide"}, {"job_id", 0}, {"session_id", 0}, {"decision", "decline"}}},
        {std::nullopt,
         6,
         "decline",
         "",
         {{"action", "decide"}, {"job_id", 0}, {"session_id", 6}, {"decision", "decline"}}},
        {18446744073709551615ull,
         9,
         "approve",
         "show",
         {{"action", "decide"},
          {"job_id", 18446744073709551615ull},
          {"session_id", 9},
          {"decision", "approve"},
          {"mode", "show"}}},
    };
    for (const auto& c : cases) {
        auto r = helper_decide(*helper, app, c.job_id, c.session_id, c.decision, c.mode);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), (json{{"ok", true}, {"next", "soon"}}));
        // Only the newest decide body is checked, as the route keeps answering the same reply
        // across rows.
        EXPECT_EQ(device_bodies("decide").back(), c.body);
        // Every accepted decision raises the wake signal.
        EXPECT_TRUE(helper->wake.take());
    }
    // Nothing local was stored or shown.
    EXPECT_TRUE(shell->sent().empty());
}

// The decision and mode are checked before the record: the capitalised Approve and the mode Fix
// are refused even with no record, so both checks are case-sensitive.
TEST_F(CommandsTest, DecideRefusals) {
    struct Case {
        const char* name;
        bool connected;
        std::string decision;
        std::optional<std::string> mode;
        std::string sentence;
    };
    const Case cases[] = {
        {"capital letter, before credentials", false, "Approve", std::nullopt, "Choose approve or decline."},
        {"unknown decision", true, "maybe", "fix", "Choose approve or decline."},
        {"bad mode, before credentials", false, "approve", "Fix", "Choose Fix it for me or Show me how."},
        {"not connected", false, "approve", "show", "This computer is not connected."},
    };
    for (const auto& c : cases) {
        // A row either connects or clears the record under the mutex.
        if (c.connected) {
            connect();
        } else {
            std::lock_guard lock(helper->mu);
            helper->device.reset();
        }
        auto r = helper_decide(*helper, app, 1, 2, c.decision, c.mode);
        EXPECT_EQ(r.error(), c.sentence) << c.name;
    }
    // No refused row reached the service.
    EXPECT_TRUE(service.requests().empty());

    connect();
    // A 404 message is passed through, and an empty 500 gives a fixed sentence.
    always(kDevice, ScriptedReply{404, R"({"message":"That request was already answered."})"});
    EXPECT_EQ(helper_decide(*helper, app, 1, std::nullopt, "approve", std::nullopt).error(),
              "That request was already answered.");
    always(kDevice, ScriptedReply{500, ""});
    EXPECT_EQ(helper_decide(*helper, app, 1, std::nullopt, "approve", std::nullopt).error(),
              "Could not record your answer.");
    // Neither failure raised the wake signal.
    EXPECT_FALSE(helper->wake.take());
    // A fresh Helper aimed where nothing listens, with the record put back.
    make_helper(closed_address());
    connect();
    EXPECT_EQ(helper_decide(*helper, app, 1, std::nullopt, "decline", std::nullopt).error(), kCannotReachText);
}

// The parsed reply body is returned as it stands; a null message gives the fixed sentence.
TEST_F(CommandsTest, ActivityAnswersTheServiceReply) {
    EXPECT_EQ(helper_activity(*helper, app).error(), "This computer is not connected.");
    connect();
    const char* body = R"({"activity":[{"what":"Restarted the spooler","who":"Ana","created_at":"2026-01-02 10:00:00",
                          "note":"","how_to":null,"status":"done"}],"guides":[]})";
    always_json(kDevice, 200, body);
    auto r = helper_activity(*helper, app);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), parse_json(body));
    EXPECT_EQ(device_bodies("activity"), std::vector<json>{(json{{"action", "activity"}})});
    always(kDevice, ScriptedReply{503, R"({"message":null})"});
    EXPECT_EQ(helper_activity(*helper, app).error(), "Could not load the activity.");
}

// Each row ends the same way: success, a fixed not-enrolled result, no record file, no pause, a
// notification and a tray showing not set up.
TEST_F(CommandsTest, RevokeForgetsTheRecordWhateverTheServiceAnswers) {
    struct Case {
        const char* name;
        bool service_down;
        ScriptedReply reply;
    };
    const Case cases[] = {
        {"200", false, {200, "{}"}},
        {"500", false, {500, R"({"message":"no"})"}},
        {"401", false, {401, R"({"revoked":true})"}},
        {"service down", true, {}},
    };
    for (const auto& c : cases) {
        make_helper(c.service_down ? closed_address() : service.base_url());
        // Earlier rows' requests are dropped, so the body check below sees only this row.
        service.clear_requests();
        always(kDevice, c.reply);
        connect();
        helper->paused = false;
        auto r = helper_revoke(*helper, app);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r.value(),
                  (json{{"enrolled", false}, {"pending_code", nullptr}, {"error", std::string(kRemovedByPerson)}}))
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(record_path())) << c.name;
        EXPECT_FALSE(helper->paused.load()) << c.name;
        if (!c.service_down) {
            EXPECT_EQ(device_bodies("revoke"), std::vector<json>{(json{{"action", "revoke"}})}) << c.name;
            // The revoke is authorised with the unsealed token from connect.
            EXPECT_EQ(service.requests_to(kDevice).at(0).headers["authorization"], "Bearer device-token-1");
        }
        EXPECT_EQ(notifier->all().back(),
                  std::make_pair(std::string("Remote Helper is off"), std::string(kRemovedByPerson)))
            << c.name;
        EXPECT_EQ(shell->item("helper_status").text, "Remote Helper: not set up") << c.name;
        EXPECT_EQ(shell->item("helper_pause").enabled, false) << c.name;
    }
}

// Inside the handler the switch is already on; after the command it is off again.
TEST_F(CommandsTest, RevokeHoldsThePauseWhileTheServiceIsAsked) {
    connect();
    bool paused_during_request = false;
    service.route("POST", kDevice, [&](const kf::testing::RecordedRequest&) {
        paused_during_request = helper->paused.load();
        return ScriptedReply{200, "{}"};
    });
    (void)helper_revoke(*helper, app);
    EXPECT_TRUE(paused_during_request);
    EXPECT_FALSE(helper->paused.load());
}

// With no record the command sends nothing, yet still returns the removal sentence and posts
// exactly one notification.
TEST_F(CommandsTest, RevokeWhenNotConnectedSendsNothingButStillSaysSo) {
    auto r = helper_revoke(*helper, app);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["error"], kRemovedByPerson);
    EXPECT_TRUE(service.requests().empty());
    ASSERT_EQ(notifier->all().size(), 1u);
    EXPECT_EQ(notifier->all()[0].first, "Remote Helper is off");

    // Credentials that cannot be unprotected: nothing is sent, the record is still forgotten.
    connect();
    // Unsealing fails, so nothing is sent, but the file is removed and the in-memory record
    // cleared.
    protection->fail_unprotect = true;
    (void)helper_revoke(*helper, app);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(record_path()));
    std::lock_guard lock(helper->mu);
    EXPECT_FALSE(helper->device);
}

// Dismissing twice gives the same result; the banner state lives only in the record file.
TEST_F(CommandsTest, DismissBannerSavesLocallyOnly) {
    // Without a record it only makes sure no record file is left.
    auto none = helper_dismiss_banner(*helper, app);
    EXPECT_EQ(none.value()["enrolled"], false);
    EXPECT_FALSE(std::filesystem::exists(record_path()));

    connect();
    // A freshly connected record starts with the banner shown.
    EXPECT_EQ(helper_state_view(*helper)["show_banner"], true);
    for (int i = 0; i < 2; ++i) {
        auto r = helper_dismiss_banner(*helper, app);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value()["show_banner"], false);
        EXPECT_EQ((*record_file())["banner_dismissed"], true);
    }
    EXPECT_TRUE(service.requests().empty());
    // The command sends no request, emits no shell event and adds no log entry.
    EXPECT_TRUE(shell->sent().empty());
    std::lock_guard lock(helper->mu);
    EXPECT_TRUE(helper->log.empty());
}

// Only the exact lowercase keys crd and help are known; anything else, a full URL included, is
// refused without opening anything.
TEST_F(CommandsTest, OpenLink) {
    struct Case {
        std::string which;
        bool opener_ok;
        bool ok;
        std::string url_or_error;
    };
    const Case cases[] = {
        {"crd", true, true, "https://remotedesktop.google.com/support"},
        {"help", true, true, std::string(KF_SITE) + "/remote-enroll.html#help"},
        {"crd", false, false, "Could not open the web browser."},
        {"CRD", true, false, "Unknown link."},
        {"", true, false, "Unknown link."},
        {"https://example.com", true, false, "Unknown link."},
    };
    for (const auto& c : cases) {
        opener->urls.clear();
        opener->succeed = c.opener_ok;
        auto r = helper_open_link(*helper, app, c.which);
        EXPECT_EQ(r.ok(), c.ok) << c.which;
        if (c.ok) {
            // A success returns null and opens exactly one URL.
            EXPECT_EQ(r.value(), nullptr);
            EXPECT_EQ(opener->urls, std::vector<std::string>{c.url_or_error});
        } else {
            EXPECT_EQ(r.error(), c.url_or_error) << c.which;
            // URLs are only checked to be empty in rows where the opener would succeed.
            if (c.opener_ok) {
                EXPECT_TRUE(opener->urls.empty()) << c.which;
            }
        }
    }
}

}  // namespace
}  // namespace kf::helper
