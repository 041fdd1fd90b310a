// AI notes against the development service, as scripts/run-dev runs them: its meetings page
// issues a meeting token Kelpford accepts, the transcriber install takes the development
// transcriber from it, a session started with that token is transcribed by it, and the text
// shows up in the meeting's transcript.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "notes/commands.h"
#include "notes/install.h"
#include "notes/start.h"
#include "notes/transcriber_files.h"
#include "notes/session_fakes.h"
#include "support/loopback.h"
#include "transcriber_downloads.h"

// Declared so that posix_spawn can pass the test's own environment on to the development service.
extern char** environ;

namespace kf::notes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kf::testing::free_loopback_port;

// 16 kHz mono samples of a spoken sentence.
std::vector<float> speech(const fs::path& dir, const std::string& words) {
    // The shell command makes a WAV with espeak-ng, then has sox turn it into raw 32-bit float, 16
    // kHz mono samples. If any step fails, an empty vector comes back, which the test's size check
    // catches. The words go inside single quotes, so they cannot hold a single quote themselves.
    const fs::path wav = dir / "speech.wav", raw = dir / "speech.f32";
    const std::string cmd = "espeak-ng -v en-us -s 140 -w '" + wav.string() + "' '" + words + "' && sox '" +
                            wav.string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream f(raw, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string bytes = ss.str();
    // The bytes are read as host-order floats, and integer division drops a trailing partial
    // sample. For example, 64 002 bytes give 16 000 samples.
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// SetUp starts the service on a free loopback port, waits until it answers, then builds Notes on a
// temporary folder. TearDown ends any recording before it stops the service, so the session never
// talks to a server that has already gone.
class DevServiceNotes : public ::testing::Test {
protected:
    void SetUp() override {
        // Each missing requirement makes the test skip rather than fail: a build without the
        // development transcriber address, an unbuilt service, or missing tools.
        if (!KF_WHISPER_FROM_DEV_SERVICE) GTEST_SKIP() << "this build takes the transcriber from its real address";
        const std::string exe = std::string(KF_BINARY_DIR) + "/tools/devservice/kelpford-devservice";
        if (::access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << "build kelpford-devservice first: " << exe;
        if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0)
            GTEST_SKIP() << "needs espeak-ng and sox";
        const int port = free_loopback_port();
        ASSERT_GT(port, 0);
        std::string port_text = std::to_string(port);
        // posix_spawn takes mutable, null-terminated char pointers. port_text must outlive the
        // spawn, because one entry points into it.
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--port"), port_text.data(),
                                const_cast<char*>("--quiet-scenario"), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The service's standard output goes to /dev/null, while its standard error still reaches
        // the test log.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        base_ = "http://127.0.0.1:" + port_text;
        bool up = false;
        // The loop polls the health endpoint up to 200 times, 20 ms apart. That is about four
        // seconds of sleeping, plus the time the requests take.
        for (int i = 0; i < 200 && !up; ++i) {
            up = http_.get(base_ + "/api/health").status == 200;
            if (!up) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(up) << "development service did not start";
        notes_ = std::make_unique<Notes>(make_notes_http_client(), base_, dir_.path);
    }
    void TearDown() override {
        // A recording still running is stopped, and the loop waits up to 10 s (500 × 20 ms) for it
        // to end.
        if (notes_ && notes_recording(*notes_)) {
            (void)notes_stop(*notes_, app_.services);
            for (int i = 0; i < 500 && notes_recording(*notes_); ++i) std::this_thread::sleep_for(20ms);
        }
        // pid_ stays -1 when SetUp skipped before spawning, so nothing is killed then. waitpid
        // reaps the child so that it does not linger.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    // The compiled-in downloads, at the port this service listens on.
    TranscriberDownloads downloads_here() const {
        // Each URL must begin with KF_SITE, and that prefix is swapped for base_. For example,
        // KF_SITE + "/pkg.zip" becomes base_ + "/pkg.zip".
        TranscriberDownloads d = transcriber_downloads();
        for (DownloadSpec* s : {&d.package, &d.model}) {
            EXPECT_EQ(s->url.rfind(KF_SITE, 0), 0u) << s->url;
            s->url = base_ + s->url.substr(std::string(KF_SITE).size());
        }
        return d;
    }

    testing::TempDir dir_;
    testing::TestApp app_;
    HttpClient http_{HttpClient::Options{"test", 5s}};
    std::string base_;
    std::unique_ptr<Notes> notes_;
    pid_t pid_ = -1;
};

TEST_F(DevServiceNotes, MeetingsPageTokenInstallSessionAndTranscript) {
    // The meetings page carries the meeting it offers, with a token of the service's form.
    const HttpResponse page = http_.get(base_ + "/meetings.html");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Start AI notes"), std::string::npos);
    std::smatch m;
    // The regex captures the object literal assigned to `meeting` in the page script, up to the
    // first semicolon, so the object must not contain one.
    ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"(var meeting = (\{[^;]*\});)")));
    const json meeting = json::parse(m[1].str());
    const std::string token = meeting["token"];
    EXPECT_TRUE(meeting_token_ok(token)) << token;
    // A second load must be byte-for-byte identical, so the token checked above is the one the
    // service will accept.
    EXPECT_EQ(http_.get(base_ + "/meetings.html").body, page.body);  // the same meeting on every load

    // The install takes the development transcriber, pinned like the real one.
    EXPECT_FALSE(transcriber_ready(*notes_));
    InstallSettings settings;
    settings.downloads = downloads_here();
    const Result<void> installed = install_transcriber(*notes_, settings);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_TRUE(transcriber_ready(*notes_));

    // A session with the issued token; the pieces come from the test instead of a sound device.
    const std::vector<float> said = speech(dir_.path, "The budget is approved for next quarter");
    // The sentence must be more than one second long at 16 kHz, which shows that espeak-ng and sox
    // actually produced speech.
    ASSERT_GT(said.size(), 16000u);
    NotesSessionOptions o;
    // This queue replaces the sound device, and the test keeps its own handle to push pieces into
    // it.
    o.pieces = std::make_shared<PieceQueue>();
    auto pieces = o.pieces;
    const Result<json> started = notes_start(*notes_, app_.services, meeting["id"], token, meeting["title"], o);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value()["recording"]["title"], "Weekly sync");
    // A single piece, flagged last, carries the whole sentence. Closing the sender tells the
    // session that no more pieces follow, so it can finish by itself.
    pieces->push(AudioPiece{{}, said, 0, 0, true});
    pieces->close_sender();
    // The loop allows the transcription up to 30 s (1500 × 20 ms) to finish.
    for (int i = 0; i < 1500 && notes_recording(*notes_); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(notes_recording(*notes_));
    const json status = notes_status(*notes_, app_.services).value();
    EXPECT_EQ(status["last"]["ok"], true) << status.dump();

    // The text is kept for the meeting and finished.
    const HttpResponse t = http_.get(base_ + "/dev/meetings/" + std::to_string(meeting["id"].get<int>()) +
                                     "/transcript.json");
    ASSERT_EQ(t.status, 200);
    const json transcript = json::parse(t.body);
    EXPECT_EQ(transcript["finished"], true);
    ASSERT_FALSE(transcript["segments"].empty()) << t.body;
    const std::string text = transcript["segments"][0]["text"];
    EXPECT_EQ(transcript["segments"][0]["speaker"], "others");
    // The expected text depends on whether pocketsphinx is installed. Without it, the fixed
    // development prefix is required; with it, any non-empty text passes.
    if (std::system("command -v pocketsphinx_continuous >/dev/null") != 0)
        EXPECT_EQ(text.rfind("Development transcriber heard ", 0), 0u) << text;
    else EXPECT_FALSE(text.empty());
    // A meeting id the service never issued gets a 404.
    EXPECT_EQ(http_.get(base_ + "/dev/meetings/999/transcript.json").status, 404);
}

}  // namespace
}  // namespace kf::notes
