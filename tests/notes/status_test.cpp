/*
 * Checks the JSON that notes_status builds from a Notes object. It covers the fixed fields after
 * start-up, transcriber readiness read from files on disk, the install progress and last-outcome
 * fields, and a recording's live counters. Each test sets Notes fields directly under its mutex or
 * creates files in a temporary folder, then reads the status, without running a session.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/version.h"
#include "notes/commands.h"
#include "notes/notes_state.h"
#include "notes/status.h"
#include "notes/transcriber_files.h"
#include "session_fakes.h"

namespace kf::notes {
namespace {

using testing::TempDir;
using testing::TestApp;

// Creates or overwrites a file holding one byte.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

struct StatusTest : ::testing::Test {
    TempDir dir;
    TestApp app;
    // Notes whose data folder is the temp folder, so readiness depends only on files these tests
    // create.
    Notes notes{make_notes_http_client(), "http://127.0.0.1:1", dir.path};
};

TEST_F(StatusTest, AfterStartUpEverythingIsAtItsStartValue) {
    const json st = notes_status(notes, app.services).value();
    EXPECT_EQ(st["available"], true);
    EXPECT_EQ(st["app_version"], std::string(kAppVersion));
    EXPECT_EQ(st["chunk_seconds"], 30);
    EXPECT_EQ(st["consent_line"],
              "Heads up: an AI notetaker is taking notes on this call (Kelpford), so nothing gets missed. Tell me if "
              "you would rather it stay off.");
    // Before any setup, transcription is not ready, not busy and has no error, and the download
    // size is reported as 68.
    EXPECT_EQ(st["whisper"],
              (json{{"ready", false}, {"busy", false}, {"progress", 0}, {"error", nullptr}, {"download_mb", 68}}));
    EXPECT_TRUE(st["recording"].is_null());
    EXPECT_TRUE(st["last"].is_null());
}

TEST_F(StatusTest, ReadyFollowsTheFilesOnDisk) {
    const auto w = *whisper_dir(notes);
    std::filesystem::create_directories(w);
    touch(w / kTranscriberProgram);
    touch(w / kTranscriberModel);
    EXPECT_EQ(notes_status(notes, app.services).value()["whisper"]["ready"], false);  // no marker yet
    touch(transcriber_ready_marker_path(w));
    EXPECT_EQ(notes_status(notes, app.services).value()["whisper"]["ready"], true);
    // Removing any one file turns ready back off, because readiness is read on each status call.
    std::filesystem::remove(w / kTranscriberModel);
    EXPECT_EQ(notes_status(notes, app.services).value()["whisper"]["ready"], false);
}

TEST_F(StatusTest, NoDataFolderMeansNotReady) {
    // Without a data folder there is nowhere to look for the files.
    Notes nowhere(make_notes_http_client(), "http://127.0.0.1:1", std::nullopt);
    EXPECT_EQ(notes_status(nowhere, app.services).value()["whisper"]["ready"], false);
}

TEST_F(StatusTest, InstallStateAndLastOutcomeAreShown) {
    {
        std::lock_guard<std::mutex> l(notes.mu);
        notes.setup_running = true;
        notes.progress = 42;
        notes.setup_error = "The download answered 404.";
        notes.last = NotesOutcome{7, "Notes saved. Your team is writing them up now.", true}.to_json();
    }
    const json st = notes_status(notes, app.services).value();
    EXPECT_EQ(st["whisper"]["busy"], true);
    EXPECT_EQ(st["whisper"]["progress"], 42);
    EXPECT_EQ(st["whisper"]["error"], "The download answered 404.");
    EXPECT_EQ(st["last"],
              (json{{"meeting_id", 7}, {"message", "Notes saved. Your team is writing them up now."}, {"ok", true}}));
}

TEST_F(StatusTest, RecordingShowsItsCountersAndSecondsSinceItWasStored) {
    auto stats = std::make_shared<RecordingStats>();
    auto stop = std::make_shared<StopFlag>(false);
    {
        std::lock_guard<std::mutex> l(notes.mu);
        // A recording whose start time is the clock's current time, with a meeting id too large
        // for 32 bits.
        notes.recording = Recording{"Weekly sync", app.clock->now(), stop, stats, 12345678901234ull};
    }
    stats->words = 17;
    stats->segments = 3;
    stats->backlog = 2;
    stats->transcribing = true;
    stats->mic = true;
    stats->system = false;
    stats->stopped_by_site = true;  // never shown
    stats->set_error("The transcriber stopped on this piece of audio.");
    // 65.9 s elapsed is shown as 65: seconds are rounded down.
    app.clock->advance(std::chrono::milliseconds(65'900));

    const json rec = notes_status(notes, app.services).value()["recording"];
    // stopping is false because the stop flag was created false.
    EXPECT_EQ(rec, (json{{"meeting_id", 12345678901234ull},
                         {"title", "Weekly sync"},
                         {"seconds", 65},
                         {"words", 17},
                         {"segments", 3},
                         {"backlog", 2},
                         {"transcribing", true},
                         {"mic", true},
                         {"system", false},
                         {"stopping", false},
                         {"error", "The transcriber stopped on this piece of audio."}}));
}

}  // namespace
}  // namespace kf::notes
