// A check-in answered with the same reply as the one before changes nothing and sends the
// page nothing, however long the service's lists; anything that did change is still shown.
#include <gtest/gtest.h>

#include "checkin_rig.h"
#include "helper/checkin.h"
#include "helper/state_view.h"

namespace kf::helper {
namespace {

using namespace std::chrono_literals;
using coretest::Rig;
using kf::testing::RecordedRequest;
using kf::testing::ScriptedReply;

json reply_with_visits(int visits, int poll_seconds = 20) {
    json list = json::array();
    for (int i = 0; i < visits; ++i) list.push_back({{"what", "Visit " + std::to_string(i)}, {"mode", "show"}});
    return json{{"poll_seconds", poll_seconds}, {"open_visits", std::move(list)}};
}

size_t views_sent(Rig& rig) {
    std::lock_guard lk(rig.f.shell->mu);
    return static_cast<size_t>(std::count_if(rig.f.shell->events.begin(), rig.f.shell->events.end(),
                                             [](const auto& e) { return e.event == kHelperStateEvent; }));
}

json last_view(Rig& rig) {
    std::lock_guard lk(rig.f.shell->mu);
    return rig.f.shell->events.back().payload;
}

TEST(CheckInUnchanged, TheSameReplyAgainSendsThePageNothing) {
    Rig rig;
    rig.connect(42);
    std::string reply = reply_with_visits(1000).dump();
    rig.svc.route("POST", kDevicePath, [&](const RecordedRequest&) { return ScriptedReply{200, reply}; });

    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 20s);
    ASSERT_EQ(views_sent(rig), 1u);
    EXPECT_EQ(last_view(rig)["open_visits"].size(), 1000u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check_in_once(rig.h, rig.f.app), 20s);
    EXPECT_EQ(views_sent(rig), 1u) << "an unchanged reply was sent to the page again";
    EXPECT_EQ(rig.svc.requests_to(kDevicePath).size(), 4u);

    // Any change of the text is a new reply, shown at once.
    reply = reply_with_visits(999, 30).dump();
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s);
    ASSERT_EQ(views_sent(rig), 2u);
    EXPECT_EQ(last_view(rig)["open_visits"].size(), 999u);
    std::lock_guard lk(rig.h.mu);
    EXPECT_EQ(rig.h.server, reply_with_visits(999, 30));
}

TEST(CheckInUnchanged, WhatChangedBesideTheReplyIsStillShown) {
    Rig rig;
    rig.connect(42);
    const std::string same = reply_with_visits(2).dump();
    rig.svc.reply("POST", kDevicePath, {200, same});
    rig.svc.reply("POST", kDevicePath, {503, R"({"message":"Busy."})"});
    rig.svc.reply("POST", kDevicePath, {200, same});
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 20s);
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 30s);
    EXPECT_EQ(last_view(rig)["error"], "Busy.");
    const size_t before = views_sent(rig);

    // The same reply after a failed check-in clears the problem on the page.
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 20s);
    EXPECT_EQ(views_sent(rig), before + 1);
    EXPECT_TRUE(last_view(rig)["error"].is_null());
    EXPECT_EQ(last_view(rig)["open_visits"].size(), 2u);

    // Removed and connected again: the same reply is taken in afresh.
    forget_device(rig.h, rig.f.app, "Removed.");
    EXPECT_EQ(last_view(rig)["enrolled"], false);
    rig.connect(42);
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 20s);
    EXPECT_EQ(last_view(rig)["enrolled"], true);
    EXPECT_EQ(last_view(rig)["online"], true);
    EXPECT_EQ(last_view(rig)["open_visits"].size(), 2u);
}

TEST(CheckInUnchanged, AJobInTheSameReplyAgainStillMeetsTheGates) {
    Rig rig;
    rig.connect(42);
    const std::string with_job =
        json{{"poll_seconds", 90}, {"job", Rig::signed_job(5, 42, "network.ping_host")}}.dump();
    rig.svc.route("POST", kDevicePath, [&](const RecordedRequest& r) {
        if (json::parse(r.body).value("action", "") == "poll") return ScriptedReply{200, with_job};
        return ScriptedReply{200, "{}"};
    });
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 2s);
    EXPECT_EQ(check_in_once(rig.h, rig.f.app), 2s);
    // The second time the job has run already: it is refused as a replay and reported.
    const auto finish = rig.sent("finish");
    ASSERT_EQ(finish.size(), 2u);
    EXPECT_EQ(finish[0]["job_id"], 5);
    EXPECT_EQ(finish[1]["job_id"], 5);
    EXPECT_EQ(finish[1]["ok"], false);
}

}  // namespace
}  // namespace kf::helper
