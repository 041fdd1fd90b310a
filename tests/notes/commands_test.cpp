/*
 * Tests the notes commands on a Notes state with no data folder. notes_stop with nothing recording
 * only answers the status. With a recording, it sets the recording's shared stop flag and keeps
 * the recording. The tray item and tooltip are written through the fake shell, and nothing is
 * written when the services hold no shell.
 */
#include <gtest/gtest.h>

#include "notes/commands.h"
#include "notes/notes_state.h"
#include "session_fakes.h"

namespace kf::notes {
namespace {

using testing::TestApp;

struct CommandsTest : ::testing::Test {
    TestApp app;
    // The server address is a loopback port the tests never serve. The missing data folder keeps
    // this state from installing anything.
    Notes notes{make_notes_http_client(), "http://127.0.0.1:1", std::nullopt};
};

TEST_F(CommandsTest, StopWithNothingRecordingOnlyAnswersTheStatus) {
    const json before = notes_status(notes, app.services).value();
    const Result<json> r = notes_stop(notes, app.services);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), before);
    EXPECT_FALSE(notes_recording(notes));
}

TEST_F(CommandsTest, StopSetsTheFlagOnceAndKeepsTheRecording) {
    auto stop = std::make_shared<StopFlag>(false);
    {
        std::lock_guard<std::mutex> l(notes.mu);
        // The recording is placed directly under the notes lock. The test keeps its own pointer to
        // the stop flag so it can see whether notes_stop set it.
        notes.recording = Recording{"t", app.clock->now(), stop, std::make_shared<RecordingStats>(), 9};
    }
    EXPECT_TRUE(notes_recording(notes));
    const json first = notes_stop(notes, app.services).value();
    EXPECT_EQ(first["recording"]["stopping"], true);
    EXPECT_TRUE(stop->load());
    const json second = notes_stop(notes, app.services).value();
    // A second stop gives exactly the first answer, because the flag is already set and the
    // recording is still in place.
    EXPECT_EQ(second, first);
    EXPECT_TRUE(notes_recording(notes));  // only the session's end clears it
}

TEST_F(CommandsTest, TrayTextsForOnAndOff) {
    set_notes_tray_state(app.services, true);
    set_notes_tray_state(app.services, false);
    // Each state change writes an item and then a tooltip, so the on call followed by the off call
    // gives four entries in call order.
    EXPECT_EQ(app.shell->entries(), (std::vector<std::string>{"item:notes:Stop notes", "tooltip:Kelpford - AI notes ON",
                                                              "item:notes:Take notes...", "tooltip:Kelpford"}));
}

TEST_F(CommandsTest, TrayStateWithoutAShellIsSkipped) {
    platform::Services bare = app.services;
    // Only the copy loses its shell, so app.shell stays in place and its empty log proves nothing
    // was written to it.
    bare.shell.reset();
    set_notes_tray_state(bare, true);  // must not crash
    EXPECT_TRUE(app.shell->entries().empty());
}

}  // namespace
}  // namespace kf::notes
