// The session with the real transcriber program: a shell-script stand-in for whisper-cli.
#include "notes/session_fixture.h"
#include "support/waiting.h"

namespace kf::notes {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The whole road with the transcriber program: the fake whisper-cli prints the same line for
// both sources, so every microphone line is an echo.
TEST_F(SessionTest, EndToEndWithTheTranscriberProgramDropsEcho) {
    const fs::path w = *whisper_dir(notes);
    fs::create_directories(w);
    fs::copy_file(fs::path(KF_FIXTURES_DIR) / "notes" / "fake-whisper-cli.sh", w / kTranscriberProgram);
    fs::permissions(w / kTranscriberProgram, fs::perms::owner_all);
    for (const char* tag : {"s", "m"})
        std::ofstream(w / (std::string("out-") + tag + ".txt"))
            << "[00:00:01.000 --> 00:00:03.000]  The budget review starts now.\n";
    const fs::path leftover = dir.path / "notes-tmp" / "chunk-s-1.wav";
    fs::create_directories(leftover.parent_path());
    std::ofstream(leftover) << "old audio";
    svc.reply_json("POST", kCapture, 200, "{}");

    NotesSessionOptions o;
    o.pieces = pieces;
    auto r = start_notes_session(notes, app.services, {99, kToken, "Budget"}, o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(fs::exists(leftover));  // emptied when the session started
    pieces->push(piece(0, loud(), loud(), true));
    wait_end(*r);

    const auto b = bodies();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]["segments"], json::parse(R"([{"seq":0,"speaker":"others","start_ms":1000,"end_ms":3000,
                                                 "text":"The budget review starts now."}])"));
    std::ifstream calls(w / "calls");
    std::string all((std::istreambuf_iterator<char>(calls)), {});
    EXPECT_EQ(all, "s\nm\n");
    EXPECT_TRUE(fs::is_empty(dir.path / "notes-tmp"));
    EXPECT_EQ(last()["ok"], true);
}

// A transcriber that hangs: after a stop it gets a short grace, then it is ended through the
// runner (the real program, killed with its process group), the status says so, the final
// piece is not transcribed and no audio stays on disk.
TEST_F(SessionTest, AHungTranscriberIsEndedAfterTheStopGrace) {
    const fs::path w = *whisper_dir(notes);
    fs::create_directories(w);
    fs::copy_file(fs::path(KF_FIXTURES_DIR) / "notes" / "fake-whisper-cli.sh", w / kTranscriberProgram);
    fs::permissions(w / kTranscriberProgram, fs::perms::owner_all);
    std::ofstream(w / "sleep") << "120";
    svc.reply_json("POST", kCapture, 200, "{}");

    NotesSessionOptions o;
    o.pieces = pieces;
    o.stop_grace = std::chrono::milliseconds(400);
    auto r = start_notes_session(notes, app.services, {5, kToken, "Hung"}, o);
    ASSERT_TRUE(r.ok()) << r.error();
    pieces->push(piece(0, loud(), loud()));
    ASSERT_TRUE(kf::testing::wait_until([&] { return fs::exists(w / "calls"); }, std::chrono::minutes(1)));
    // Without a stop nothing ends it (its own limit is ten minutes).
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(notes_status(notes, app.services).value()["recording"]["transcribing"].get<bool>());

    const auto stopped = std::chrono::steady_clock::now();
    (void)notes_stop(notes, app.services);
    json seen;
    kf::testing::wait_until(
        [&] {
            seen = notes_status(notes, app.services).value()["recording"];
            return seen.is_object() && seen["error"] == kTranscriberEndedAtStop;
        },
        std::chrono::seconds(100));
    EXPECT_EQ(seen["error"], kTranscriberEndedAtStop);
    EXPECT_EQ(seen["stopping"], true);
    // Its own end would come after two minutes and the usual grace after one: half a minute
    // shows the short grace ended it, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30));
    for (const auto& e : fs::directory_iterator(dir.path / "notes-tmp")) ADD_FAILURE() << "left: " << e.path();

    pieces->push(piece(1, loud(), loud(), true));
    wait_end(*r);
    std::ifstream calls(w / "calls");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(calls)), {}), "s\n");  // nothing ran after the kill
    EXPECT_EQ(last()["message"], std::string(kNothingTranscribed) + " " + kTranscriberEndedAtStop);
    EXPECT_EQ(last()["ok"], false);
    EXPECT_EQ(bodies().back()["action"], "finish");
}

}  // namespace
}  // namespace kf::notes
