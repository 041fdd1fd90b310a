// The real program on a desktop with and without a tray: it can always be quit, even from a
// dashboard that cancels its own context menu and every key, and a start with --hidden (a login,
// or the restart after an update) leaves it where the person can find it.
// The program's site is on loopback at a fixed port, so each test runs in a private network.
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A dashboard that takes every key and the right button for itself, and says when it is painted.
const char* const kGreedyDashboard = R"(<!DOCTYPE html><html><head><title>Dashboard</title></head><body>
<h1>Dashboard</h1><p>This page keeps the right button and every key to itself.</p>
<script>
for (const kind of ['contextmenu', 'keydown', 'keyup', 'keypress', 'mousedown']) {
  window.addEventListener(kind, e => { e.preventDefault(); e.stopImmediatePropagation(); }, true);
}
requestAnimationFrame(() => requestAnimationFrame(() => fetch('/painted', {method: 'POST', cache: 'no-store'})));
</script></body></html>)";

std::string shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// How many windows of `pid` are on screen, whatever their titles.
int visible_windows(pid_t pid) {
    const std::string ids = shell("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    int n = 0;
    for (char ch : ids) n += ch == '\n';
    return n;
}

// This process (and what it starts from now on) gets a network of its own with loopback up,
// so the program's fixed loopback port is free whatever else runs on the machine.
bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
}

// The service's site as the program knows it, with a dashboard that keeps everything to itself.
class GreedySite {
public:
    bool start() {
        const std::string site = KF_SITE;
        const std::string prefix = "http://127.0.0.1:";
        if (site.rfind(prefix, 0) != 0) return false;
        const int port = std::atoi(site.c_str() + prefix.size());
        server_.Get("/api/health",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
        server_.Get("/dashboard-welcome.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kGreedyDashboard, "text/html");
        });
        server_.Post("/painted", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lk(mu_);
                painted_ = true;
            }
            cv_.notify_all();
            res.status = 204;
        });
        if (!server_.bind_to_port("127.0.0.1", port)) return false;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return true;
    }
    ~GreedySite() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the dashboard's report, and takes it: the next start reports anew.
    bool painted(std::chrono::seconds limit) {
        std::unique_lock lk(mu_);
        const bool seen = cv_.wait_for(lk, limit, [this] { return painted_; });
        painted_ = false;
        return seen;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool painted_ = false;
};

// A notification area on the test's display while it lives.
class Trayer {
public:
    Trayer() {
        pid_ = fork();
        if (pid_ == 0) {
            if (!freopen("/dev/null", "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
            execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                   "--heighttype", "pixel", "--height", "24", nullptr);
            _exit(127);
        }
    }
    ~Trayer() {
        if (pid_ > 0) kf::testing::end_child(pid_);
    }
    // True once trayer's panel is on screen (it takes the tray selection before it shows it).
    bool up() const {
        return pid_ > 0 && wait_for([this] { return visible_windows(pid_) > 0; }, 20s);
    }

private:
    pid_t pid_ = -1;
};

struct Window {
    std::string id;
    int width = 0, height = 0;
    bool viewable = false;
    bool minimised = false;  // asks the window manager to keep it iconified (task bar only)
};

// The windows of `pid` (its main window, its tray icon, its menus).
std::vector<Window> program_windows(pid_t pid) {
    std::vector<Window> out;
    const std::string ids = shell("xdotool search --all --pid " + std::to_string(pid) + " 2>/dev/null");
    size_t at = 0;
    while (at < ids.size()) {
        size_t end = ids.find('\n', at);
        if (end == std::string::npos) end = ids.size();
        Window w;
        w.id = ids.substr(at, end - at);
        at = end + 1;
        if (w.id.empty()) continue;
        const std::string info = shell("xwininfo -id " + w.id + " 2>/dev/null");
        w.viewable = info.find("Map State: IsViewable") != std::string::npos;
        if (auto p = info.find("Width: "); p != std::string::npos) w.width = std::atoi(info.c_str() + p + 7);
        if (auto p = info.find("Height: "); p != std::string::npos) w.height = std::atoi(info.c_str() + p + 8);
        const std::string props = shell("xprop -id " + w.id + " WM_HINTS _NET_WM_STATE 2>/dev/null");
        w.minimised = props.find("Iconic") != std::string::npos ||
                      props.find("_NET_WM_STATE_HIDDEN") != std::string::npos;
        out.push_back(w);
    }
    return out;
}

// The main window is the one of the program's windows that is bigger than a tray icon.
std::optional<Window> main_window(pid_t pid) {
    for (const auto& w : program_windows(pid))
        if (w.viewable && w.width >= 400) return w;
    return std::nullopt;
}

bool tray_icon_docked(pid_t pid) {
    for (const auto& w : program_windows(pid))
        if (w.viewable && w.width < 100 && w.height < 100) return true;
    return false;
}

// The real program with private folders, in this process's network.
class Program {
public:
    explicit Program(const std::vector<std::string>& args) : home_("kf-notray") {
        fs::create_directories(home_.path / "run");
        fs::permissions(home_.path / "run", fs::perms::owner_all);
        pid_ = fork();
        if (pid_ == 0) {
            const fs::path& h = home_.path;
            setenv("HOME", h.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
            setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (h / "cache").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (h / "run").c_str(), 1);
            setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
            if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
            std::vector<char*> argv{const_cast<char*>(KF_APP_EXE)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (!freopen("/dev/null", "w", stderr)) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !ended_) kf::testing::end_child(pid_);
    }
    pid_t pid() const { return pid_; }
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto code = kf::testing::wait_exit(pid_, limit);
        if (code) ended_ = true;
        return code;
    }

private:
    kf::testing::TempDir home_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

class NoTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        for (const char* tool : {"xdotool", "xwininfo", "xprop"})
            if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0)
                GTEST_SKIP() << "needs " << tool;
        if (!enter_private_network()) GTEST_SKIP() << "needs a private network (unshare as root)";
        ASSERT_TRUE(site.start()) << "the program's site is not on loopback here: " << KF_SITE;
    }
    GreedySite site;
};

// Without a tray the window itself offers Quit, which the dashboard cannot take away: by
// Ctrl+Q while the page holds the keyboard, and from the window's menu.
TEST_F(NoTray, TheWindowQuitsWhateverThePageCancels) {
    struct Case {
        const char* name;
        const char* open_menu;  // xdotool command that opens a menu first, %w the main window
        const char* keys;
    } cases[] = {
        {"Ctrl+Q", nullptr, "ctrl+q"},
        {"the window's menu", "mousemove --window %w 20 10 click 1", "Down Return"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program program({});
        ASSERT_TRUE(site.painted(90s)) << "the dashboard was not painted";
        std::optional<Window> main;
        ASSERT_TRUE(wait_for([&] { return (main = main_window(program.pid())).has_value(); }, 30s));
        // The page has the focus, as after a click into it.
        shell("xdotool windowfocus --sync " + main->id + " mousemove --window " + main->id + " 600 400 click 1");
        if (c.open_menu) {
            std::string open = c.open_menu;
            open.replace(open.find("%w"), 2, main->id);
            const int before = visible_windows(program.pid());
            shell("xdotool " + open);
            ASSERT_TRUE(wait_for([&] { return visible_windows(program.pid()) > before; }, 20s)) << "no menu opened";
        }
        shell(std::string("xdotool key ") + c.keys);
        auto code = program.wait_exit(60s);
        ASSERT_TRUE(code.has_value()) << "still running";
        EXPECT_EQ(*code, 0);
    }
}

// A start with --hidden (a login, or the restart after an update) hides the window in the
// tray when there is one; without a tray it keeps it minimised in the task bar, as closing it
// does there.
TEST_F(NoTray, AHiddenStartStaysWithinReach) {
    if (std::system("command -v trayer >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs trayer";
    for (bool with_tray : {false, true}) {
        SCOPED_TRACE(with_tray ? "with a tray" : "without a tray");
        std::optional<Trayer> tray;
        if (with_tray) {
            tray.emplace();
            ASSERT_TRUE(tray->up());
        }
        Program program({"--hidden"});
        if (with_tray) {
            ASSERT_TRUE(wait_for([&] { return tray_icon_docked(program.pid()); }, 90s)) << "no icon in the tray";
            EXPECT_FALSE(main_window(program.pid()).has_value()) << "the window is shown";
        } else {
            std::optional<Window> main;
            ASSERT_TRUE(wait_for([&] { return (main = main_window(program.pid())).has_value(); }, 90s))
                << "no window at all: nothing to find the program by";
            EXPECT_TRUE(main->minimised) << "shown, not minimised";
            EXPECT_FALSE(tray_icon_docked(program.pid()));
        }
        EXPECT_FALSE(program.wait_exit(10ms).has_value()) << "the program ended";
    }
}

}  // namespace
