// Starting notes from a page: the checks and their order, the confirmation or the tray's
// pre-approval, two starts at once, the sound devices' three answers, and what a good start
// leaves behind (recording, tray, window, notification, status). The session's engine runs for
// real against a scripted sound system, a transcriber that hears nothing and the fake service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "build_config.h"
#include "fake_service/fake_service.h"
#include "notes/capture.h"
#include "notes/commands.h"
#include "notes/start.h"
#include "notes/transcriber_files.h"
#include "session_fakes.h"

namespace kf::notes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kf::testing::FakeService;
using testing::TempDir;
using testing::TestApp;

// Prefix every meeting token must begin with, taken from the build configuration. Its size is
// checked as 6 below.
const std::string kPrefix = KF_MEETING_TOKEN_PREFIX;
// Builds a token of exactly total bytes by padding the prefix with fill. total must be at least
// the prefix size, or the subtraction wraps around.
std::string token_of(size_t total, char fill = 'a') { return kPrefix + std::string(total - kPrefix.size(), fill); }
// 40 bytes, inside the accepted range of 36 to 66.
const std::string kToken = token_of(40);

using testing::ScriptedBackend;

// Each test gets a temp data folder, a fake app, a fake service and Notes pointed at it. It also
// gets a scripted sound backend shared by every session the test starts.
struct StartTest : ::testing::Test {
    TempDir dir;
    TestApp app;
    FakeService svc;
    Notes notes{HttpClient(HttpClient::Options{kNotesUserAgent, 5s}), svc.base_url(), dir.path};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();

    StartTest() {
        // Every capture upload is accepted.
        svc.reply_json("POST", "/api/meetings/capture", 200, "{}");
        app.clock->hold(true);  // the capture thread waits at its polls until the test moves time
        // Starts with the transcriber files present, so starts get past the setup check.
        install_transcriber();
    }
    ~StartTest() override {
        // A session left running ends before the fixture goes.
        if (notes_recording(notes)) stop_and_wait();
        // Releases the backend, which the sound-device cases may have left holding.
        backend->release();
    }

    void install_transcriber() {
        // Creates the three files the ready check looks for, each holding one byte. Removing any
        // one of them makes transcription not ready, as the status tests show.
        const fs::path w = *whisper_dir(std::optional<fs::path>(dir.path));
        fs::create_directories(w);
        for (const fs::path& p : {transcriber_ready_marker_path(w), w / kTranscriberProgram, w / kTranscriberModel})
            std::ofstream(p) << "x";
    }
    // Options for a real session engine: the scripted backend, a transcriber that returns no
    // lines, and the given wait for the sound devices.
    NotesSessionOptions engine(Millis ready_limit = 5000ms) {
        NotesSessionOptions o;
        o.backend = backend;
        o.transcriber = [](std::span<const float>, std::string_view) {
            return TranscribeResult(std::vector<TranscriptLine>{});
        };
        o.ready_limit = ready_limit;
        return o;
    }
    Result<json> start(const std::string& token = kToken, std::uint64_t id = 7, const std::string& title = "Standup",
                       Millis ready_limit = 5000ms) {
        // Goes through notes_start, so the token checks, the question, the tray pre-approval and
        // the device wait all apply.
        return notes_start(notes, app.services, id, token, title, engine(ready_limit));
    }
    void stop_and_wait() {
        (void)notes_stop(notes, app.services);
        for (int i = 0; i < 500 && notes_recording(notes); ++i) {
            // The clock is held, so the capture thread moves on only when the test advances it,
            // here by 200 ms.
            if (app.clock->waiting() > 0) app.clock->advance(200ms);
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(notes_recording(notes));
    }
    std::optional<std::chrono::steady_clock::time_point> preapproval() {
        std::lock_guard<std::mutex> l(notes.mu);
        // Read under notes' mutex, which guards the pre-approval and the last outcome.
        return notes.preapproved_until;
    }
    std::optional<json> last() {
        std::lock_guard<std::mutex> l(notes.mu);
        return notes.last;
    }
    // Number of confirmation questions shown so far.
    size_t asked() const { return app.dialogs->all().size(); }
};

TEST(MeetingToken, FormWithTheServicePrefix) {
    struct Case {
        std::string token;
        bool ok;
    };
    // A 6-byte prefix. Accepted tokens are 36 to 66 bytes long and use only letters, digits, _ and
    // - after it.
    const std::string p = "abcdef";
    const Case cases[] = {
        {p + std::string(30, 'x'), true},             // 36 bytes
        {p + std::string(60, 'Z'), true},             // 66 bytes
        {p + "Az09_-" + std::string(24, 'q'), true},  // every allowed kind of character
        {p + std::string(29, 'x'), false},            // 35 bytes
        {p + std::string(61, 'x'), false},            // 67 bytes
        {p + std::string(20, 'x') + "." + std::string(19, 'x'), false},
        {p + std::string(20, 'x') + "\xc3\xa9" + std::string(18, 'x'), false},  // é after the prefix
        {p + std::string(20, 'x') + " " + std::string(19, 'x'), false},
        {"abcdeg" + std::string(40, 'x'), false},  // another prefix
        {"abcde", false},                          // shorter than the prefix
        {"", false},
        {std::string(46, 'x'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting_token_ok(c.token, p), c.ok) << c.token;
    // The build's prefix has the same 6-byte size as the one above, so the same length limits
    // apply.
    EXPECT_EQ(kPrefix.size(), 6u);
    EXPECT_TRUE(meeting_token_ok(kToken));
}

// Refusals that come before the question: the sentence, and that nobody was asked.
TEST_F(StartTest, RefusedBeforeTheQuestion) {
    struct Case {
        std::string token;
        std::uint64_t id;
        std::string sentence;
    };
    // The token is checked before the id: a 35-byte token with id 0 reports the bad token.
    const Case cases[] = {
        {token_of(35), 7, "This recording could not be started (bad token)."},
        {token_of(67), 7, "This recording could not be started (bad token)."},
        {kPrefix + std::string(20, 'a') + "." + std::string(19, 'a'), 7,
         "This recording could not be started (bad token)."},
        {kPrefix + std::string(20, 'a') + "\xc3\xa9" + std::string(18, 'a'), 7,
         "This recording could not be started (bad token)."},
        {token_of(35), 0, "This recording could not be started (bad token)."},  // the token comes first
        {kToken, 0, "This recording could not be started."},
    };
    for (const auto& c : cases) {
        const Result<json> r = start(c.token, c.id);
        EXPECT_FALSE(r.ok()) << c.token;
        EXPECT_EQ(r.error(), c.sentence) << c.token;
    }
    // None of these refusals shows the question.
    EXPECT_EQ(asked(), 0u);
    EXPECT_FALSE(notes_recording(notes));
}

// Tokens of the right form reach the question; a "Cancel" then answers "Not started.".
TEST_F(StartTest, GoodTokensReachTheQuestionAndCancelStartsNothing) {
    // The question is answered with Cancel.
    app.dialogs->answer = false;
    {
        std::lock_guard<std::mutex> l(notes.mu);
        // A previous outcome that a refused start must leave in place.
        notes.last = NotesOutcome{3, "Notes saved.", true}.to_json();
    }
    // The two length limits, filled with -, the last allowed kind of character.
    for (size_t n : {36u, 66u}) {
        const Result<json> r = start(token_of(n, '-'));
        EXPECT_EQ(r.error(), "Not started.") << n;
    }
    const auto q = app.dialogs->all();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].title, "Kelpford - AI notes");
    EXPECT_EQ(q[0].yes, "Start notes");
    EXPECT_EQ(q[0].no, "Cancel");
    EXPECT_EQ(
        q[0].message,
        "Start AI notes for \"Standup\"?\n\nYour microphone and this computer's sound will be transcribed on this "
        "PC. Only the text goes to Kelpford; the audio is never uploaded or kept.\n\nTell the people in the "
        "meeting. A line to paste in the chat is in the \"AI notes on\" window.");
    EXPECT_FALSE(notes_recording(notes));
    EXPECT_EQ((*last())["meeting_id"], 3);  // kept through refused starts
    // Nothing reaches the service before a start is confirmed.
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(StartTest, TitlesAreCleanedForTheQuestionAndTheRecording) {
    std::string long_title;
    // 150 one-byte a's then 50 two-byte é's: 200 characters in 250 bytes.
    for (int i = 0; i < 200; ++i) long_title += (i < 150 ? "a" : "\xc3\xa9");  // 200 characters, 250 bytes
    // The cut keeps 160 characters: all 150 a's and the first 10 é's.
    std::string first160 = std::string(150, 'a');
    for (int i = 0; i < 10; ++i) first160 += "\xc3\xa9";
    struct Case {
        std::string title;
        std::string shown;
    };
    const Case cases[] = {
        {long_title, first160},
        {"Budget\treview\nQ3", "BudgetreviewQ3"},
        {"a\x7f"
         "b\xc2\x85"
         "c",
         "abc"},  // DEL and a C1 control
        {"\t\n\r", ""},
        {"", ""},
    };
    // Cancel every question. Only the question's opening is compared.
    app.dialogs->answer = false;
    for (const auto& c : cases) {
        (void)start(kToken, 7, c.title);
        const std::string want = "Start AI notes for \"" + c.shown + "\"?\n\n";
        EXPECT_EQ(app.dialogs->all().back().message.substr(0, want.size()), want) << c.title;
    }
    // The recording keeps the cleaned title too.
    app.dialogs->answer = true;
    ASSERT_TRUE(start(kToken, 7, "Plan\tning").ok());
    EXPECT_EQ(notes_status(notes, app.services).value()["recording"]["title"], "Planning");
}

TEST_F(StartTest, AGoodStartRecordsAndTellsEveryone) {
    {
        std::lock_guard<std::mutex> l(notes.mu);
        notes.last = NotesOutcome{3, "Notes saved.", true}.to_json();
    }
    // A confirmed start for meeting 42, with the scripted backend answering for both devices.
    const Result<json> r = start(kToken, 42, "Weekly sync");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(r.value()["recording"]["meeting_id"], 42);
    EXPECT_EQ(r.value()["recording"]["title"], "Weekly sync");
    EXPECT_EQ(r.value()["recording"]["mic"], true);
    EXPECT_EQ(r.value()["recording"]["system"], true);
    // The earlier meeting's outcome is cleared once the recording is stored.
    EXPECT_EQ(r.value()["last"], nullptr);
    // The start adds the stop item and the ON tooltip, and opens the notes window.
    EXPECT_EQ(app.shell->entries(),
              (std::vector<std::string>{"item:notes:Stop notes", "tooltip:Kelpford - AI notes ON", "open:notes"}));
    ASSERT_EQ(app.notifier->all().size(), 1u);
    EXPECT_EQ(app.notifier->all()[0].first, "AI notes are on");
    EXPECT_EQ(app.notifier->all()[0].second,
              "Tell the people in the meeting: \"An AI notetaker is taking notes.\" Stop any time from the tray.");
    // The window's close rule follows the recording.
    EXPECT_FALSE(notes_window_may_close(notes));
    stop_and_wait();
    EXPECT_TRUE(notes_window_may_close(notes));
    EXPECT_EQ((*last())["meeting_id"], 42);
    const auto reqs = svc.requests_to("/api/meetings/capture");
    ASSERT_FALSE(reqs.empty());
    // Uploads use the meeting token as a bearer token.
    EXPECT_EQ(reqs.back().headers.at("authorization"), "Bearer " + kToken);
}

TEST_F(StartTest, WhileNotesAreOnTheNextStartIsRefusedAndThePreapprovalStays) {
    ASSERT_TRUE(start().ok());
    toggle_notes_from_tray(notes, app.services);  // while recording: asks the session to end
    EXPECT_EQ(notes_status(notes, app.services).value()["recording"]["stopping"], true);
    // A stop from the tray does not pre-approve the next start.
    EXPECT_FALSE(preapproval().has_value());
    {
        std::lock_guard<std::mutex> l(notes.mu);
        // A pre-approval set by hand, to check that the refused start keeps it.
        notes.preapproved_until = app.clock->now() + 60s;
    }
    const Result<json> again = start();
    // A start while recording is refused before the question. Its sentence differs from the one
    // given when a start loses the race.
    EXPECT_EQ(again.error(), "Notes are already on. Stop them first.");
    EXPECT_TRUE(preapproval().has_value());
    EXPECT_EQ(asked(), 1u);
}

TEST_F(StartTest, TrayPreapprovalSkipsOneQuestionWithinAMinute) {
    // With nothing recording, the tray item shows the meetings page with start=1 and pre-approves
    // for 60 s from now.
    toggle_notes_from_tray(notes, app.services);
    EXPECT_EQ(app.shell->entries(), std::vector<std::string>{"show:meetings.html?start=1"});
    ASSERT_EQ(preapproval(), app.clock->now() + 60s);

    // Without the transcriber nothing is asked and the pre-approval is not used up.
    fs::remove_all(*whisper_dir(std::optional<fs::path>(dir.path)));
    EXPECT_EQ(start().error(), "Set up free transcription first (a one-time download).");
    EXPECT_TRUE(preapproval().has_value());
    install_transcriber();

    // 59 s is still inside the minute.
    app.clock->advance(59s);
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(asked(), 0u);
    // The pre-approval is used up by the start it skipped the question for.
    EXPECT_FALSE(preapproval().has_value());
    stop_and_wait();

    app.dialogs->answer = false;
    EXPECT_EQ(start().error(), "Not started.");  // the next start asks again
    EXPECT_EQ(asked(), 1u);

    // A pre-approval past its minute is taken but asks all the same.
    toggle_notes_from_tray(notes, app.services);
    app.clock->advance(61s);
    EXPECT_EQ(start().error(), "Not started.");
    EXPECT_EQ(asked(), 2u);
    // Even the expired pre-approval is cleared by the start that took it.
    EXPECT_FALSE(preapproval().has_value());
}

// At the clock's very end no moment 60 s later exists: the item pre-approves nothing, and the
// main window still goes to the meetings page.
TEST_F(StartTest, NoPreapprovalPastTheClocksEnd) {
    // Moves the clock to 30 s before the latest time_point, so now plus 60 s cannot be formed.
    const auto end = std::chrono::steady_clock::time_point::max();
    app.clock->advance(std::chrono::duration_cast<Millis>(end - app.clock->now()) - 30s);
    toggle_notes_from_tray(notes, app.services);
    EXPECT_EQ(app.shell->entries(), std::vector<std::string>{"show:meetings.html?start=1"});
    EXPECT_FALSE(preapproval().has_value());
    app.dialogs->answer = false;
    EXPECT_EQ(start().error(), "Not started.");
    EXPECT_EQ(asked(), 1u);
}

TEST_F(StartTest, PreapprovalIsUsedUpAlsoByAStartThatFailsLater) {
    // Neither device opens, so the start fails after the point where the pre-approval is taken.
    backend->mic_ok = backend->system_ok = false;
    toggle_notes_from_tray(notes, app.services);
    EXPECT_EQ(start().error(), kCaptureOpenFailed);
    // No question is shown, because the pre-approval was still valid.
    EXPECT_EQ(asked(), 0u);
    EXPECT_FALSE(preapproval().has_value());
}

TEST_F(StartTest, TwoStartsAtOnceOneRecords) {
    // The fake dialogs hold each answer until two questions are shown, so both starts pass the
    // question together.
    app.dialogs->hold_until = 2;  // both are asked before either answer comes
    auto a = std::async(std::launch::async, [&] { return start(kToken, 1); });
    auto b = std::async(std::launch::async, [&] { return start(kToken, 2); });
    const Result<json> ra = a.get(), rb = b.get();
    EXPECT_EQ(asked(), 2u);
    // Exactly one start wins. The loser gets the sentence for a recording already stored, not the
    // one given before the question.
    EXPECT_NE(ra.ok(), rb.ok());
    const Result<json>& lost = ra.ok() ? rb : ra;
    EXPECT_EQ(lost.error(), "Notes are already on.");
    EXPECT_EQ(notes_status(notes, app.services).value()["recording"]["meeting_id"], ra.ok() ? 1 : 2);
}

// What the sound devices answer decides the start.
TEST_F(StartTest, SoundDevicesDecide) {
    EXPECT_EQ(NotesSessionOptions{}.ready_limit, 10'000ms);  // the program waits 10 s
    struct Case {
        const char* name;
        bool mic, system, hold;
        std::string error;  // empty: starts
    };
    // One working device is enough to start, and the recording shows which devices work.
    const Case cases[] = {
        {"only a microphone", true, false, false, ""},
        {"only computer sound", false, true, false, ""},
        {"neither", false, false, false, kCaptureOpenFailed},
        {"no answer", true, true, true, "The sound devices did not answer."},
    };
    for (const auto& c : cases) {
        backend->mic_ok = c.mic;
        backend->system_ok = c.system;
        // A holding backend does not answer, so the start waits out ready_limit.
        backend->hold = c.hold;
        {
            std::lock_guard<std::mutex> l(notes.mu);
            notes.last = NotesOutcome{3, "Notes saved.", true}.to_json();
        }
        // The no-answer case uses a 300 ms limit to keep its wait short.
        const Result<json> r = start(kToken, 7, "Standup", c.hold ? 300ms : 5000ms);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(r.value()["recording"]["mic"], c.mic) << c.name;
            EXPECT_EQ(r.value()["recording"]["system"], c.system) << c.name;
            stop_and_wait();
        } else {
            EXPECT_EQ(r.error(), c.error) << c.name;
            EXPECT_FALSE(notes_recording(notes)) << c.name;
            EXPECT_FALSE(last().has_value()) << c.name;  // cleared by the stored recording, not set again
            // Releases the backend before the next case, since a holding case leaves it held.
            backend->release();
        }
    }
}

}  // namespace
}  // namespace kf::notes
