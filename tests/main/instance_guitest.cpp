// Two real Kelpford processes: the second start hands over and ends with exit code 0,
// and the first brings its (hidden) main window forward.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without a runtime folder the program keeps its lock and socket in the temp folder (TMPDIR).
pid_t start(const std::vector<std::string>& args, const fs::path& home, bool runtime_dir = true) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        if (runtime_dir) {
            setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
            setenv("TMPDIR", (home / "tmp").c_str(), 1);
        }
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
        if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stderr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

using kf::testing::wait_exit;

// Top-level windows of `pid` whose title matches `title` (a regular expression) that are on
// screen and not minimised: without a tray, a start with --hidden keeps its window minimised,
// which a display without a window manager still maps, marked iconic for the manager.
int visible_windows(pid_t pid, const std::string& title) {
    std::string cmd = "for w in $(xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '" +
                      title + "' 2>/dev/null); do xprop -id $w WM_HINTS | grep -q Iconic || echo $w; done | wc -l";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = -1;
    if (fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

int visible_kelpford_windows(pid_t pid) { return visible_windows(pid, "^Kelpford$"); }

// Top-level windows of `pid` named Kelpford that are on screen, minimised or not: once there
// is one, the program has come up and settled how its window shows.
int mapped_kelpford_windows(pid_t pid) {
    std::string cmd = "xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                      " --name '^Kelpford$' 2>/dev/null | wc -l";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = -1;
    if (fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

// Polls `done` until it holds or `limit` passes. The limit only bounds a failure: a loaded
// machine may take many seconds to start a web engine.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A first Kelpford started with --hidden in its own folders, ended after the test.
class FirstStart : public ::testing::Test {
protected:
    const std::string exe = KF_APP_EXE;
    fs::path home;
    pid_t first = -1;

    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
        // Short: the socket's whole path must fit a local socket address (108 bytes).
        static int n = 0;
        home = fs::temp_directory_path() / ("kf-inst-" + std::to_string(getpid()) + "-" + std::to_string(++n));
        fs::remove_all(home);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        first = start({exe, "--hidden"}, home);
        // The first start is up once its socket listens.
        auto sock = home / "run" / ("com.kelpford.desktop-" + std::to_string(getuid())) / "instance.sock";
        ASSERT_TRUE(eventually([&] { return fs::exists(sock); }));
        ASSERT_TRUE(eventually([&] { return mapped_kelpford_windows(first) > 0; })) << "no main window came up";
    }

    void TearDown() override {
        if (first > 0) kf::testing::end_child(first);
        if (!home.empty()) fs::remove_all(home);
    }
};

TEST_F(FirstStart, SecondStartHandsOverExitsZeroAndTheFirstComesForward) {
    EXPECT_EQ(visible_kelpford_windows(first), 0) << "started with --hidden";

    pid_t second = start({exe}, home);
    auto code = wait_exit(second, 30s);
    ASSERT_TRUE(code.has_value()) << "the second start did not end";
    EXPECT_EQ(*code, 0);

    int visible = 0;
    eventually([&] { return (visible = visible_kelpford_windows(first)) != 0; });
    EXPECT_EQ(visible, 1) << "the first start's main window did not come forward";
    EXPECT_FALSE(wait_exit(first, 10ms).has_value()) << "the first start ended";
    // The very first start switched start-at-login on and left its marker.
    EXPECT_TRUE(fs::exists(home / "config" / "com.kelpford.desktop" / "autostart-set"));
    EXPECT_TRUE(fs::exists(home / "config" / "autostart" / "com.kelpford.desktop.desktop"));
    // The web engine keeps its data inside the program's own data folder, nowhere else.
    EXPECT_TRUE(fs::is_directory(home / "data" / "com.kelpford.desktop" / "web"));
    EXPECT_FALSE(fs::exists(home / "data" / "Kelpford"));
    EXPECT_FALSE(fs::exists(home / "cache" / "Kelpford"));
    // The icon is in the user's hicolor theme, and the entries name it.
    for (const char* size : {"32x32", "128x128", "256x256"}) {
        auto icon = home / "data" / "icons" / "hicolor" / size / "apps" / "com.kelpford.desktop.png";
        EXPECT_GT(fs::exists(icon) ? fs::file_size(icon) : 0u, 100u) << icon;
    }
    for (auto entry : {home / "data" / "applications" / "com.kelpford.desktop.desktop",
                       home / "config" / "autostart" / "com.kelpford.desktop.desktop"}) {
        std::string text;
        if (FILE* f = fopen(entry.c_str(), "r")) {
            char buf[4096];
            text.assign(buf, fread(buf, 1, sizeof buf, f));
            fclose(f);
        }
        EXPECT_NE(text.find("\nIcon=com.kelpford.desktop\n"), std::string::npos) << entry << ":\n" << text;
    }
}

// A link handed over by a second start reaches the running program; odd links are ignored.
TEST_F(FirstStart, SecondStartHandsOverAnEnrolmentLinkAndIgnoresOddOnes) {
    // Odd links: a second argument, a foreign scheme, a malformed code, an oversized link.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{exe, "kelpford://enroll?code=KP-ABCDE-FGHJK", "--hidden"},
          {exe, "https://enroll?code=KP-ABCDE-FGHJK"},
          {exe, "kelpford://enroll?code=KP-ABCDE_FGHJK"},
          {exe, "kelpford://enroll?code=KP-ABCDE-FGHJK&x=" + std::string(100000, 'x')}}) {
        pid_t odd = start(args, home);
        auto code = wait_exit(odd, 30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0);
    }
    // Every start brings the main window forward after whatever its link opened, so once the
    // main window shows, a Remote Helper window that an odd link opened would show too.
    EXPECT_TRUE(eventually([&] { return visible_kelpford_windows(first) == 1; }));
    EXPECT_EQ(visible_windows(first, "^Remote Helper - Kelpford$"), 0);

    // Lower case, with raw spaces around the code, as a link copied from a message arrives.
    pid_t second = start({exe, "kelpford://enroll?code= kp-abcde-fghjk "}, home);
    auto code = wait_exit(second, 30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    int helper = 0;
    eventually([&] { return (helper = visible_windows(first, "^Remote Helper - Kelpford$")) != 0; });
    EXPECT_EQ(helper, 1) << "the enrolment link did not open the Remote Helper window";
    EXPECT_EQ(visible_kelpford_windows(first), 1) << "the main window did not come forward";
    EXPECT_FALSE(wait_exit(first, 10ms).has_value()) << "the first start ended";
}

// Without a runtime folder, another user made the shared temp folder's instance folder
// first: the program still starts (in a private folder of its own cache), and a second
// start finds it there.
TEST(SquattedInstanceFolder, TheProgramStillStartsAndASecondStartFindsIt) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another owner";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
    const std::string exe = KF_APP_EXE;
    fs::path home = fs::temp_directory_path() / ("kf-squat-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "tmp");
    const fs::path squatted = home / "tmp" / ("com.kelpford.desktop-" + std::to_string(getuid()));
    fs::create_directory(squatted);
    ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
    fs::permissions(squatted, fs::perms::all);  // 0777: the squatter could plant a socket here

    pid_t first = start({exe, "--hidden"}, home, false);
    auto sock = home / "cache" / "com.kelpford.desktop" / "instance" / "instance.sock";
    EXPECT_TRUE(eventually([&] { return fs::exists(sock); })) << "the program did not start in its own folder";
    EXPECT_FALSE(wait_exit(first, 10ms).has_value()) << "the program ended";
    EXPECT_TRUE(fs::is_empty(squatted)) << "the other user's folder was used";
    struct stat st {};
    ASSERT_EQ(lstat(sock.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());

    ASSERT_TRUE(eventually([&] { return mapped_kelpford_windows(first) > 0; })) << "no main window came up";
    pid_t second = start({exe}, home, false);
    auto code = wait_exit(second, 30s);
    ASSERT_TRUE(code.has_value()) << "the second start did not end";
    EXPECT_EQ(*code, 0);
    int visible = 0;
    eventually([&] { return (visible = visible_kelpford_windows(first)) != 0; });
    EXPECT_EQ(visible, 1) << "the second start did not reach the first";

    kf::testing::end_child(first);
    fs::remove_all(home);
}

}  // namespace
