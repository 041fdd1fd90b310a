/*
 * Drives whole note-taking sessions through SessionTest. Each test scripts transcriber replies and
 * fake-service replies first, opens a session with start(), pushes audio pieces into the shared
 * queue, and calls wait_end() to wait for the session to finish. Assertions then read the request
 * bodies the fake service recorded, the waits the fake clock recorded, the shell and notifier
 * entries, and the last outcome stored on notes. Hooks such as tr.before and shell->on_close run
 * inside the session while it works, so a test can read the live status at a chosen moment.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <thread>

#include "fake_service/fake_service.h"
#include "notes/commands.h"
#include "notes/session.h"
#include "notes/transcriber_files.h"
#include "notes/session_fixture.h"

namespace kf::notes {
namespace {

using namespace testing;
using kf::testing::FakeService;
using kf::testing::RecordedRequest;
using kf::testing::ScriptedReply;
namespace fs = std::filesystem;

TEST_F(SessionTest, ASessionFromStartToSavedNotes) {
    // First scripted reply on s. Each line is text plus start and end in milliseconds within its
    // piece; the expected 30100 and 30900 show the piece's 30 s offset added to them.
    tr.s.push_back(ScriptedTranscriber::ok({{"hello from the meeting room", 100, 900}}));
    // This reply repeats the same sentence at 120–950 ms, and that repeat is expected to be left
    // out of the upload. Only the distinct line from this reply reaches the body.
    tr.m.push_back(
        ScriptedTranscriber::ok({{"hello from the meeting room", 120, 950}, {"my own words here", 2000, 2500}}));
    // Runs when the shell closes the notes window, and checks that the recording is already
    // cleared by then.
    app.shell->on_close = [&](const std::string&) { EXPECT_FALSE(notes_recording(notes)); };
    // Every capture request is answered 200 with an empty object.
    svc.reply_json("POST", kCapture, 200, "{}");

    NotesSession s = start();
    EXPECT_EQ(app.shell->entries(),
              (std::vector<std::string>{"item:notes:Stop notes", "tooltip:Kelpford - AI notes ON"}));
    json st = notes_status(notes, app.services).value();
    EXPECT_EQ(st["recording"]["title"], "Weeklysync");
    EXPECT_EQ(st["recording"]["meeting_id"], 42);
    EXPECT_TRUE(st["last"].is_null());

    pieces->push(piece(0, quiet(), {}));  // both silent: still one request, nothing transcribed
    // The fourth argument marks this as the last piece. Piece 0 was quiet, so only this piece
    // reaches the transcriber, which gives the calls s then m.
    pieces->push(piece(1, loud(), loud(), true));
    wait_end(s);

    const auto b = bodies();
    ASSERT_EQ(b.size(), 2u);
    // Piece 0 still produces a plain segments request, with an empty array.
    EXPECT_EQ(b[0], (json{{"action", "segments"}, {"segments", json::array()}}));
    EXPECT_EQ(b[1]["action"], "finish");
    // Times are offset by the piece index times 30 s (1 × 30000 + 100 = 30100). seq is the piece
    // index times 1000 plus the line's place, so piece 1 starts at 1000.
    EXPECT_EQ(b[1]["segments"], json::parse(R"([
        {"seq":1000,"speaker":"others","start_ms":30100,"end_ms":30900,"text":"hello from the meeting room"},
        {"seq":1001,"speaker":"me","start_ms":32000,"end_ms":32500,"text":"my own words here"}])"));
    // Uploads carry the meeting token as a bearer token.
    EXPECT_EQ(svc.requests_to(kCapture)[0].headers.at("authorization"), "Bearer " + kToken);
    EXPECT_EQ(tr.calls, (std::vector<std::string>{"s", "m"}));
    // The first line has 5 words and the second has 4, giving 9.
    EXPECT_EQ(s.stats->words.load(), 9u);
    EXPECT_EQ(s.stats->segments.load(), 2u);

    EXPECT_FALSE(notes_recording(notes));
    EXPECT_EQ(last(),
              (json{{"meeting_id", 42}, {"message", "Notes saved. Your team is writing them up now."}, {"ok", true}}));
    // Tray entries are appended in order: the start's entries stay, and the stop adds the idle
    // item, the plain tooltip and the window close.
    EXPECT_EQ(app.shell->entries(),
              (std::vector<std::string>{"item:notes:Stop notes", "tooltip:Kelpford - AI notes ON",
                                        "item:notes:Take notes...", "tooltip:Kelpford", "close:notes"}));
    EXPECT_EQ(app.notifier->all(), (std::vector<std::pair<std::string, std::string>>{
                                       {"AI notes are off", "Notes saved. Your team is writing them up now."}}));
}

TEST_F(SessionTest, TwoHundredPerRequestAndFinishOnlyWithTheBatchThatEmptiesTheQueue) {
    // Two pieces of 250 lines each make 500 segments, more than one request can carry.
    tr.s.push_back(ScriptedTranscriber::ok(lines(250, "a", 10)));
    tr.s.push_back(ScriptedTranscriber::ok(lines(250, "b", 10)));
    std::optional<std::uint64_t> backlog_seen;
    // Runs before each transcriber call. At the second call, piece 0's 250 lines have been through
    // one 200-line request, so 50 are still waiting.
    tr.before = [&](std::string_view) {
        if (tr.calls.size() == 1) backlog_seen = notes_status(notes, app.services).value()["recording"]["backlog"];
    };
    svc.reply_json("POST", kCapture, 200, "{}");
    NotesSession s = start();
    pieces->push(piece(0, loud(), {}));
    pieces->push(piece(1, loud(), {}, true));
    wait_end(s);

    EXPECT_EQ(backlog_seen, 50u);
    const auto b = bodies();
    std::vector<std::pair<std::string, size_t>> shape;
    for (const auto& x : b) shape.emplace_back(x["action"], x["segments"].size());
    // 250 queued -> 200 sent; then 50 + 250 = 300 -> 200 "segments", then the closing 100 with "finish".
    EXPECT_EQ(shape,
              (std::vector<std::pair<std::string, size_t>>{{"segments", 200}, {"segments", 200}, {"finish", 100}}));
    EXPECT_EQ(b[0]["segments"][0]["seq"], 0);
    EXPECT_EQ(b[1]["segments"][0]["seq"], 200);  // the backlog goes first
    // Piece 1's lines run from seq 1000 to 1249, so the last one sent is the one that empties the
    // queue.
    EXPECT_EQ(b[2]["segments"].back()["seq"], 1249);
    EXPECT_EQ(last()["ok"], true);
}

TEST_F(SessionTest, ASiteStopMidSessionStillSendsTheLastPiece) {
    // A 401 from the capture endpoint is taken as the website stopping the notes.
    ScriptedReply r401;
    r401.status = 401;
    svc.reply("POST", kCapture, r401);  // and again for every later request
    tr.s.push_back(ScriptedTranscriber::ok({{"first words spoken", 0, 500}}));
    NotesSession s = start();
    pieces->push(piece(0, loud(), {}));
    // The session raises its own stopping flag after the refused upload, without notes_stop being
    // called. The wait is capped at one minute.
    EXPECT_TRUE(kf::testing::wait_until([&] { return s.stopping->load(); }, std::chrono::minutes(1)));
    EXPECT_TRUE(s.stats->stopped_by_site.load());
    // An empty last piece still makes the session send its queued line once more, as a finish.
    pieces->push(piece(1, {}, {}, true));
    wait_end(s);
    const auto b = bodies();
    ASSERT_EQ(b.size(), 2u);  // no closing tries after the site's stop
    EXPECT_EQ(b[1]["action"], "finish");
    // The refused upload's line is still queued and goes with the finish.
    EXPECT_EQ(b[1]["segments"].size(), 1u);
    EXPECT_EQ(last(), (json{{"meeting_id", 42}, {"message", "Notes were stopped from the website."}, {"ok", false}}));
}

TEST_F(SessionTest, AnUnreachableServiceKeepsTheTextAndGivesUpAfterTheClosingTries) {
    ScriptedReply r503;
    r503.status = 503;
    // Every capture request gets 503, which is retried, unlike the 401 and 403 cases.
    svc.reply("POST", kCapture, r503);
    tr.s.push_back(ScriptedTranscriber::ok({{"words that never arrive", 0, 500}}));
    std::optional<json> rec_seen;
    tr.before = [&](std::string_view) {};
    NotesSession s = start();
    pieces->push(piece(0, loud(), {}));
    // The first piece's tries are all made before the last piece comes.
    ASSERT_TRUE(
        kf::testing::wait_until([&] { return svc.requests_to(kCapture).size() >= 4; }, std::chrono::minutes(1)));
    pieces->push(piece(1, {}, {}, true));
    wait_end(s);
    // 4 attempts for each piece, then 3 closing tries of 4 attempts each.
    EXPECT_EQ(svc.requests_to(kCapture).size(), 20u);
    // Waits grow by 1.5 s per attempt: attempt n waits 1500 × n ms, up to 6000 for the fourth.
    const std::vector<Millis> attempt = {Millis(1500), Millis(3000), Millis(4500), Millis(6000)};
    std::vector<Millis> want;
    for (int i = 0; i < 2; ++i) want.insert(want.end(), attempt.begin(), attempt.end());
    // Each closing try repeats the four attempts and then waits another 5 s. That gives 8 + 3 × 5
    // = 23 recorded waits.
    for (int i = 0; i < 3; ++i) {
        want.insert(want.end(), attempt.begin(), attempt.end());
        want.push_back(Millis(5000));
    }
    EXPECT_EQ(app.clock->waits(), want);
    for (const auto& b : bodies()) EXPECT_EQ(b["segments"].size(), 1u);  // the text stays queued
    // The text was kept, so the outcome blames the connection rather than the transcriber.
    EXPECT_EQ(last()["message"], "The meeting stopped, but some text could not be sent. Check your connection.");
    EXPECT_EQ(last()["ok"], false);
}

// A long outage near the end leaves more than one batch queued. Whatever the service does
// then, the session's last request is a "finish" with what is left, and accepted closing
// requests never use up the tries.
TEST_F(SessionTest, TheLastRequestIsAlwaysAFinishWithWhatIsLeft) {
    // One outage shape: how many replies are refused, which bodies are then accepted, and the
    // outcome expected.
    struct Case {
        const char* name;
        int refused;  // requests answered 503 before the service answers 200 again
        std::vector<std::pair<std::string, size_t>> accepted;  // action and size of each accepted body
        bool ok;
    };
    // Piece 0 and the last piece: 4 attempts each; each failed closing try: 4 more.
    const std::vector<Case> cases = {
        {"the service is back for the closing tries",
         8,
         {{"segments", 200}, {"segments", 200}, {"segments", 200}, {"finish", 100}},
         true},
        {"back only for the final chance", 16, {{"finish", 200}}, false},
        {"down to the end", 1000, {}, false},
    };
    // Case one: 8 refusals use up the 4 attempts of each piece, then the closing tries send the
    // 700 lines as three 200-line batches and a 100-line finish, so accepted requests do not count
    // as tries. Case two: 16 refusals also fail two closing tries, and the third sends a finish of
    // only 200 lines, leaving 500 unsent. Case three never scripts a 200.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake service and Notes for each case keep one case's replies and outcome out of
        // the next.
        FakeService service;
        Notes n{HttpClient(HttpClient::Options{kNotesUserAgent, std::chrono::seconds(5)}), service.base_url(),
                dir.path};
        ScriptedReply r503;
        r503.status = 503;
        // Scripting stops at 40 refusals, and the 200 reply is added only when the refusals end
        // before that. With 1000, later requests get the last scripted 503 again.
        for (int i = 0; i < c.refused && i < 40; ++i) service.reply("POST", kCapture, r503);
        if (c.refused < 40) service.reply("POST", kCapture, ScriptedReply{});
        ScriptedTranscriber t;
        // 700 lines from piece 0: enough for three full batches and a remainder of 100.
        t.s.push_back(ScriptedTranscriber::ok(lines(700, "x", 10)));
        NotesSessionOptions o;
        auto q = std::make_shared<PieceQueue>();
        o.pieces = q;
        o.transcriber = t.fn();
        // Starts directly through start_notes_session, for meeting 42 with the fixture's token and
        // title t.
        auto started = start_notes_session(n, app.services, {42, kToken, "t"}, o);
        ASSERT_TRUE(started.ok());
        q->push(piece(0, loud(), {}));
        q->push(piece(1, {}, {}, true));
        // Waits up to 30 s of real time for the ended future.
        ASSERT_EQ(started->ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);

        const auto requests = service.requests_to(kCapture);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(json::parse(requests.back().body)["action"], "finish");
        std::vector<std::pair<std::string, size_t>> accepted;
        // Requests before index refused got 503, so only the ones after it were accepted. For 1000
        // the loop runs zero times.
        for (auto i = static_cast<std::size_t>(c.refused); i < requests.size(); ++i) {
            json b = json::parse(requests[i].body);
            accepted.emplace_back(b["action"], b["segments"].size());
        }
        EXPECT_EQ(accepted, c.accepted);
        // last is read under notes' mutex because the session sets it when it ends.
        std::lock_guard<std::mutex> l(n.mu);
        ASSERT_TRUE(n.last);
        EXPECT_EQ((*n.last)["ok"], c.ok);
        EXPECT_EQ((*n.last)["message"], c.ok ? kNotesSaved : kSomeTextNotSent);
    }
}

TEST_F(SessionTest, CantReachIsShownWithTheBacklog) {
    ScriptedReply r403;
    r403.status = 403;
    // A single 403 is followed by a 200. The 403 is not retried, so the piece's two lines stay
    // queued.
    svc.reply("POST", kCapture, r403);
    svc.reply("POST", kCapture, ScriptedReply{});
    tr.s.push_back(ScriptedTranscriber::ok({{"one", 0, 1}, {"two", 1, 2}}));
    json seen;
    // At the second transcriber call the first upload has been refused. The status then shows the
    // error and both lines as backlog.
    tr.before = [&](std::string_view) {
        if (tr.calls.size() == 1) seen = notes_status(notes, app.services).value()["recording"];
    };
    NotesSession s = start();
    pieces->push(piece(0, loud(), {}));
    pieces->push(piece(1, loud(), {}, true));
    wait_end(s);
    EXPECT_EQ(seen["error"], "Can't reach Kelpford; the text is kept and sent when the connection is back.");
    EXPECT_EQ(seen["backlog"], 2);
    EXPECT_EQ(svc.requests_to(kCapture).size(), 2u);  // 403 is not retried
    // The finish body holds the two lines kept from the refused upload.
    EXPECT_EQ(bodies()[1]["segments"].size(), 2u);
    // A refusal that a later request makes up for still ends as success.
    EXPECT_EQ(last()["ok"], true);
}

TEST_F(SessionTest, ATranscriptionErrorStaysUntilAPieceTranscribes) {
    svc.reply_json("POST", kCapture, 200, "{}");
    // The first s call fails with this text, which becomes the recording's error.
    tr.s.push_back(ScriptedTranscriber::fail("The transcriber stopped on this piece of audio."));
    tr.s.push_back(ScriptedTranscriber::ok({{"now it works", 0, 500}}));
    std::vector<json> errors_seen;
    // Records the status error just before every transcriber call.
    tr.before = [&](std::string_view) {
        errors_seen.push_back(notes_status(notes, app.services).value()["recording"]["error"]);
    };
    NotesSession s = start();
    pieces->push(piece(0, loud(), loud()));
    pieces->push(piece(1, loud(), {}));
    pieces->push(piece(2, {}, {}, true));
    wait_end(s);
    // Before piece 0, before piece 1 (after piece 0's accepted upload): still the error.
    ASSERT_EQ(errors_seen.size(), 2u);
    EXPECT_TRUE(errors_seen[0].is_null());
    EXPECT_EQ(errors_seen[1], "The transcriber stopped on this piece of audio.");
    EXPECT_EQ(tr.calls, (std::vector<std::string>{"s", "s"}));  // the failed piece's microphone was skipped
    // The error is cleared once piece 1 transcribes.
    EXPECT_TRUE(s.stats->error() == std::nullopt);
    EXPECT_EQ(last()["ok"], true);
}

TEST_F(SessionTest, ASessionWithNothingTranscribedIsNoSuccess) {
    svc.reply_json("POST", kCapture, 200, "{}");
    tr.s.push_back(ScriptedTranscriber::ok({{"computer sound fine", 0, 500}}));
    tr.m.push_back(ScriptedTranscriber::fail("Transcriber did not start: No such file or directory"));
    tr.m.push_back(ScriptedTranscriber::fail("Transcriber did not start: No such file or directory"));
    tr.s.push_back(ScriptedTranscriber::fail("Transcriber did not start: No such file or directory"));
    NotesSession s = start();
    // In piece 0, s gives a line but m fails. In piece 1, s itself fails.
    pieces->push(piece(0, loud(), loud()));
    pieces->push(piece(1, loud(), loud(), true));
    wait_end(s);
    for (const auto& b : bodies()) EXPECT_TRUE(b["segments"].empty());  // a mic failure drops the piece's lines
    // The failure text is the fixed sentence followed by the transcriber's own error.
    EXPECT_EQ(last(), (json{{"meeting_id", 42},
                            {"message",
                             "The meeting stopped, but the audio could not be transcribed. Transcriber did not "
                             "start: No such file or directory"},
                            {"ok", false}}));
    // The last notification repeats the stored outcome's message.
    EXPECT_EQ(app.notifier->all().back().second, last()["message"]);
}

TEST_F(SessionTest, CaptureGoneWithoutALastPieceEndsThroughTheClosingTries) {
    svc.reply_json("POST", kCapture, 200, "{}");
    NotesSession s = start();
    pieces->push(piece(0, quiet(), quiet()));
    // Closing the sender ends the piece stream without any last-piece mark.
    pieces->close_sender();
    wait_end(s);
    const auto b = bodies();
    ASSERT_EQ(b.size(), 2u);
    // The session still closes with an empty finish.
    EXPECT_EQ(b[1], (json{{"action", "finish"}, {"segments", json::array()}}));
    EXPECT_EQ(last()["ok"], true);
}

TEST_F(SessionTest, FallingBehindIsShown) {
    svc.reply_json("POST", kCapture, 200, "{}");
    // A queue holding one piece. It is filled before the session starts, so nothing is taken out
    // meanwhile.
    pieces = std::make_shared<PieceQueue>(1);
    ASSERT_EQ(pieces->push(piece(0, loud(), {})), PieceQueue::Push::Queued);
    // Piece 1 finds the queue full and is counted as skipped.
    ASSERT_EQ(pieces->push(piece(1, loud(), {})), PieceQueue::Push::Skipped);
    // The last piece is queued even though piece 0 still fills the one slot.
    ASSERT_EQ(pieces->push(piece(2, loud(), {}, true)), PieceQueue::Push::Queued);
    json seen;
    tr.before = [&](std::string_view) {
        if (tr.calls.size() == 1) seen = notes_status(notes, app.services).value()["recording"]["error"];
    };
    NotesSession s = start();
    wait_end(s);
    EXPECT_EQ(seen, "The transcriber is falling behind, so some audio was skipped.");
    EXPECT_EQ(pieces->skipped(), 1u);
}

TEST_F(SessionTest, StopRequestReachesTheSessionAndStartsAreRefusedMeanwhile) {
    svc.reply_json("POST", kCapture, 200, "{}");
    NotesSession s = start(7);
    // Status seconds follow the fake clock: advancing 61 s shows 61.
    app.clock->advance(std::chrono::seconds(61));
    EXPECT_EQ(notes_status(notes, app.services).value()["recording"]["seconds"], 61);

    NotesSessionOptions o;
    o.pieces = std::make_shared<PieceQueue>();
    // A second start while meeting 7 records is refused and does not replace the recording.
    auto again = start_notes_session(notes, app.services, {8, kToken, "x"}, o);
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Notes are already on.");

    // notes_stop only asks: the recording stays, marked stopping, until the session ends.
    EXPECT_EQ(notes_stop(notes, app.services).value()["recording"]["stopping"], true);
    EXPECT_TRUE(s.stopping->load());
    pieces->push(piece(0, {}, {}, true));
    wait_end(s);
    EXPECT_EQ(last()["meeting_id"], 7);
    // Once the session has ended, a further stop has no recording to show.
    EXPECT_TRUE(notes_stop(notes, app.services).value()["recording"].is_null());
}

TEST_F(SessionTest, StartChecks) {
    struct Case {
        std::uint64_t id;
        std::string token;
        const char* error;
    } cases[] = {
        {0, kToken, "This recording could not be started."},
        {0, "bad token", "This recording could not be started (bad token)."},
        {5, "", "This recording could not be started (bad token)."},
        {5, "abc\r\nx-evil: 1", "This recording could not be started (bad token)."},
    };
    // Meeting id 0 is refused. A bad token wins over a bad id, and an empty token or one holding a
    // line break counts as a bad token.
    for (const auto& c : cases) {
        NotesSessionOptions o;
        o.pieces = std::make_shared<PieceQueue>();
        auto r = start_notes_session(notes, app.services, {c.id, c.token, "t"}, o);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(notes_recording(notes));
    }
}

TEST(MeetingTitle, Cleaning) {
    // Tab, newline, DEL and a two-byte C1 control are removed, and the letters around them stay.
    EXPECT_EQ(clean_meeting_title("a\tb\nc\x7f"
                                  "d\xC2\x85"
                                  "e"),
              "abcde");
    // A title made only of control characters cleans to empty.
    EXPECT_EQ(clean_meeting_title("\x01\x02"), "");
    std::string long_title;
    // é is two bytes. The cut is 160 characters (320 bytes), not 160 bytes.
    for (int i = 0; i < 200; ++i) long_title += "é";
    std::string want;
    for (int i = 0; i < 160; ++i) want += "é";
    EXPECT_EQ(clean_meeting_title(long_title), want);
}

TEST_F(SessionTest, NoTranscriberStartsWhileTheProgramShutsDown) {
    svc.reply_json("POST", kCapture, 200, "{}");
    NotesSession s = start();
    app.clock->stop();  // what the program's exit does first
    pieces->push(piece(0, loud(), loud(), true));
    wait_end(s);
    // With the clock stopped, no transcriber is started, even for loud audio.
    EXPECT_TRUE(tr.calls.empty());
    // Only the finish is sent.
    ASSERT_EQ(bodies().size(), 1u);
    EXPECT_EQ(bodies()[0]["action"], "finish");
}

}  // namespace
}  // namespace kf::notes
