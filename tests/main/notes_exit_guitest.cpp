// The real program and meeting audio: pieces left in `notes-tmp` by an earlier run are gone
// once it has started, and SIGTERM ends it like the tray's Quit (exit code 0) with the folder
// emptied again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kf::testing::wait_exit;

TEST(NotesAudioAndTheProgram, EmptiedAtStartAndOnTerminate) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const fs::path home = fs::temp_directory_path() / ("kf-notes-exit-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const fs::path tmp = home / "data" / "com.kelpford.desktop" / "notes-tmp";
    fs::create_directories(tmp);
    std::ofstream(tmp / "chunk-s-1700000000000.wav") << "RIFF left by a killed run";

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
        if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        freopen("/dev/null", "w", stderr);
        execl(KF_APP_EXE, KF_APP_EXE, "--hidden", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto sock = home / "run" / ("com.kelpford.desktop-" + std::to_string(getuid())) / "instance.sock";
    for (int i = 0; i < 300 && !fs::exists(sock); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(sock)) << "the program did not come up";
    EXPECT_TRUE(fs::is_empty(tmp)) << "a piece of an earlier run survived the start";

    // A piece as a transcription in progress holds it when the program is told to end.
    std::ofstream(tmp / "chunk-m-1700000000001.wav") << "RIFF of the running meeting";
    std::this_thread::sleep_for(500ms);  // the event loop is running
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    auto code = wait_exit(pid, 15s);
    if (!code) {
        kill(pid, SIGKILL);
        wait_exit(pid, 5s);
    }
    ASSERT_TRUE(code.has_value()) << "SIGTERM did not end the program";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(fs::is_empty(tmp)) << "meeting audio stayed on disk";
    fs::remove_all(home);
}

}  // namespace
