// The real program and meeting audio: pieces left in `notes-tmp` by an earlier run are gone
// once it has started, and however the program ends while a piece is being transcribed
// (every signal it can catch, its display going away, SIGKILL) no byte of audio stays in
// `notes-tmp`; the ends it can catch finish the session as Stop does.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/http.h"
#include "common/json.h"
#include "notes/transcriber_files.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kf::json;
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
    // The program empties the folder once it knows it is the only one running, which is just
    // after its instance socket appears: a second start must not take the first one's pieces.
    for (int i = 0; i < 600 && !fs::is_empty(tmp); ++i) std::this_thread::sleep_for(50ms);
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

// ---- Driving the real program from outside -------------------------------------------------

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ok();
}

// The program's compiled-in site is 127.0.0.1:8765. The test takes a network of its own so the
// development service can answer there without meeting anything else on this computer.
bool own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return up;
}

// Starts `argv` with `env` added to this environment, its output into `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& log, int keep_fd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep_fd) ::close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

int connect_loopback(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    timeval tv{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

bool send_all(int s, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::send(s, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool recv_exact(int s, size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
        char buf[65536];
        const ssize_t got = ::recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) return false;
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

// The web engine's remote debugging protocol, enough to run script in the main window's page:
// one WebSocket to the page's target, text frames only.
class PageDriver {
public:
    ~PageDriver() {
        if (sock_ >= 0) ::close(sock_);
    }

    // Connects to the page whose address begins with `url_prefix`.
    bool connect(int port, const std::string& url_prefix) {
        kf::HttpClient http(kf::HttpClient::Options{"kf-test", 5000ms});
        std::string path;
        const bool found = wait_for(
            [&] {
                const auto r = http.get("http://127.0.0.1:" + std::to_string(port) + "/json");
                if (r.status != 200) return false;
                const json list = json::parse(r.body, nullptr, false);
                if (!list.is_array()) return false;
                for (const auto& t : list)
                    if (t.value("type", "") == "page" && t.value("url", "").rfind(url_prefix, 0) == 0) {
                        const std::string ws = t.value("webSocketDebuggerUrl", "");
                        const auto slash = ws.find('/', std::strlen("ws://"));
                        if (slash == std::string::npos) return false;
                        path = ws.substr(slash);
                        return true;
                    }
                return false;
            },
            90s);
        if (!found) return false;
        sock_ = connect_loopback(port);
        if (sock_ < 0) return false;
        const std::string key = kf::base64_encode("kelpford-tests-k");
        if (!send_all(sock_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                 "\r\nSec-WebSocket-Version: 13\r\n\r\n"))
            return false;
        std::string head, c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!recv_exact(sock_, 1, c)) return false;
            head += c;
        }
        return head.rfind("HTTP/1.1 101", 0) == 0;
    }

    // Runs `expression` in the page (a promise is waited for) and answers its value.
    json eval(const std::string& expression) {
        const int id = ++next_id_;
        const json call{{"id", id},
                        {"method", "Runtime.evaluate"},
                        {"params", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}};
        if (!send_text(call.dump())) return json();
        for (;;) {
            std::string msg;
            if (!read_message(msg)) return json();
            const json reply = json::parse(msg, nullptr, false);
            if (reply.is_object() && reply.value("id", 0) == id)
                return reply["result"]["result"].value("value", json());
        }
    }

private:
    bool send_text(const std::string& payload) {
        std::string frame;
        frame += static_cast<char>(0x81);
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>((payload.size() >> 8) & 0xFF);
            frame += static_cast<char>(payload.size() & 0xFF);
        }
        const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
        frame.append(mask, 4);
        for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        return send_all(sock_, frame);
    }

    bool read_message(std::string& msg) {
        msg.clear();
        for (;;) {
            std::string h, ext, body;
            if (!recv_exact(sock_, 2, h)) return false;
            const bool fin = (static_cast<unsigned char>(h[0]) & 0x80) != 0;
            std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7F;
            if (len == 126 || len == 127) {
                if (!recv_exact(sock_, len == 126 ? 2 : 8, ext)) return false;
                len = 0;
                for (unsigned char b : ext) len = (len << 8) | b;
            }
            if (!recv_exact(sock_, static_cast<size_t>(len), body)) return false;
            msg += body;
            if (fin) return true;
        }
    }

    int sock_ = -1;
    int next_id_ = 0;
};

std::uint64_t bytes_in(const fs::path& dir, std::vector<std::string>& names) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code size_ec;
        const auto n = e.file_size(size_ec);
        names.push_back(e.path().filename().string() + " (" + std::to_string(size_ec ? 0 : n) + " bytes)");
        if (!size_ec) total += n;
    }
    return total;
}

bool process_gone(pid_t pid) {
    const std::string stat = kf::testing::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Processes a case started, ended when the case ends however it ends.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            ::kill(-*it, SIGTERM);  // its own group: a shell's children too
            kf::testing::end_child(*it, 5s);
        }
    }
};

// A sound server of the test's own (scripts/ci-audio in a private folder), so that no other
// test playing or switching devices on the shared one changes what this one records.
class OwnSoundServer {
public:
    explicit OwnSoundServer(const fs::path& dir) : dir_(dir) {
        const fs::path script = fs::path(KF_FIXTURES_DIR).parent_path().parent_path() / "scripts" / "ci-audio";
        FILE* p = ::popen(("KF_AUDIO_DIR='" + dir.string() + "' '" + script.string() + "' 2>/dev/null").c_str(), "r");
        char buf[512] = {};
        std::string line;
        if (p && std::fgets(buf, sizeof buf, p)) line = buf;
        if (p) ::pclose(p);
        const auto a = line.find('\''), b = line.rfind('\'');
        if (a != std::string::npos && b > a) server_ = line.substr(a + 1, b - a - 1);
    }
    ~OwnSoundServer() {
        if (!server_.empty()) (void)std::system(("PULSE_SERVER='" + server_ + "' pactl exit >/dev/null 2>&1").c_str());
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& server() const { return server_; }

private:
    fs::path dir_;
    std::string server_;
};

enum class End { Signal, DisplayGone };
struct EndCase {
    const char* name;
    End how;
    int sig;          // for End::Signal
    bool stop_first;  // Stop pressed, so the end comes while the last piece is transcribed
    bool catchable;
};

// Each kind of end, while the meeting's last piece is being transcribed: the number of bytes
// left in `notes-tmp` once the program and its transcriber are gone is 0. The ends the program
// can catch also finish the session as Stop does: the service hears "finish", also when the end
// comes while notes are still recording.
TEST(NotesAudioAndTheProgram, NoByteOfAudioStaysAfterAnyEnd) {
    const std::string devservice = std::string(KF_BINARY_DIR) + "/tools/devservice/kelpford-devservice";
    if (::access(devservice.c_str(), X_OK) != 0) GTEST_SKIP() << "build kelpford-devservice first";
    if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v espeak-ng >/dev/null "
                    "&& command -v paplay >/dev/null && command -v pulseaudio >/dev/null") != 0)
        GTEST_SKIP() << "needs Xvfb, xdotool, espeak-ng, paplay and pulseaudio";
    if (!own_network()) GTEST_SKIP() << "cannot take a network of its own (needs CAP_SYS_ADMIN)";

    const fs::path root = fs::temp_directory_path() / ("kf-notes-ends-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    // Short: the sound server's socket path must fit a local socket address.
    OwnSoundServer sound(fs::temp_directory_path() / ("kf-ends-audio-" + std::to_string(getpid())));
    ASSERT_FALSE(sound.server().empty()) << "the private sound server did not start";
    const fs::path speech = root / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -v en-us -s 150 -w '" + speech.string() + "' 'The budget is approved'").c_str()),
              0);

    std::vector<EndCase> cases = {
        {"SIGHUP", End::Signal, SIGHUP, true, true},
        {"SIGINT", End::Signal, SIGINT, true, true},
        {"SIGTERM", End::Signal, SIGTERM, true, true},
        {"SIGQUIT", End::Signal, SIGQUIT, true, true},
        {"the display gone", End::DisplayGone, 0, true, true},
        {"SIGKILL", End::Signal, SIGKILL, true, false},
        {"SIGHUP while recording", End::Signal, SIGHUP, false, true},
        {"the display gone while recording", End::DisplayGone, 0, false, true},
    };
    // KF_NOTES_ENDS=<substring> runs the cases whose names hold it (for looking into one).
    if (const char* only = std::getenv("KF_NOTES_ENDS"))
        std::erase_if(cases, [&](const EndCase& c) { return std::string(c.name).find(only) == std::string::npos; });
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = root / std::to_string(++n);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        const fs::path data = home / "data" / "com.kelpford.desktop";
        const fs::path tmp = data / "notes-tmp";
        // The transcriber, installed: a stand-in that takes 3 s over each piece and says so.
        const fs::path wdir = *kf::notes::whisper_dir(std::optional<fs::path>(data));
        fs::create_directories(wdir);
        fs::copy_file(fs::path(KF_FIXTURES_DIR) / "notes" / "fake-whisper-cli.sh",
                      wdir / kf::notes::kTranscriberProgram);
        fs::permissions(wdir / kf::notes::kTranscriberProgram, fs::perms::owner_all);
        std::ofstream(wdir / kf::notes::kTranscriberModel) << "model";
        std::ofstream(kf::notes::transcriber_ready_marker_path(wdir)) << kf::notes::transcriber_ready_marker_content();
        std::ofstream(wdir / "sleep") << "3";

        Children children;
        const pid_t service = spawn({devservice, "--port", "8765", "--quiet-scenario"}, {}, home / "service.log");
        children.pids.push_back(service);
        kf::HttpClient http(kf::HttpClient::Options{"kf-test", 5000ms});
        ASSERT_TRUE(wait_for([&] { return http.get("http://127.0.0.1:8765/api/health").status == 200; }, 30s));

        int display_pipe[2];
        ASSERT_EQ(::pipe(display_pipe), 0);
        const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0", "1280x800x24",
                                  "-nolisten", "tcp"},
                                 {}, home / "xvfb.log", display_pipe[1]);
        children.pids.push_back(xvfb);
        ::close(display_pipe[1]);
        std::string display;
        char ch = 0;
        while (::read(display_pipe[0], &ch, 1) == 1 && ch != '\n') display += ch;
        ::close(display_pipe[0]);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";

        std::vector<std::pair<std::string, std::string>> env = {
            {"DISPLAY", ":" + display},
            {"PULSE_SERVER", sound.server()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
            {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9222"},
        };
        if (geteuid() == 0) env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX", "1");
        const pid_t program = spawn({KF_APP_EXE}, env, home / "program.log");
        children.pids.push_back(program);

        // The service's meetings page in the main window starts notes; the person confirms.
        PageDriver page;
        ASSERT_TRUE(page.connect(9222, "http://127.0.0.1:8765/")) << "the main window never showed the service";
        page.eval("location.href = '/meetings.html'; 'ok'");
        ASSERT_TRUE(wait_for(
            [&] {
                return page.eval("String(location.pathname + ':' + document.readyState)") == "/meetings.html:complete";
            },
            30s));
        const std::string meeting = page.eval("document.getElementById('mid').textContent.slice(1)").get<std::string>();
        page.eval("document.getElementById('start').click(); 'ok'");
        // Only once it is shown: a window that exists but is not mapped yet cannot take the focus,
        // which a loaded machine makes likely to be seen.
        const std::string dialog = "xdotool search --onlyvisible --name '^Kelpford - AI notes$' 2>/dev/null | head -1";
        std::string window;
        ASSERT_TRUE(wait_for(
            [&] {
                FILE* p = ::popen(("DISPLAY=:" + display + " " + dialog).c_str(), "r");
                char buf[64] = {};
                if (p && std::fgets(buf, sizeof buf, p)) window = buf;
                if (p) ::pclose(p);
                while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
                return !window.empty();
            },
            30s))
            << "no confirmation";
        // Cancel is the default; the other button is "Start notes".
        ASSERT_EQ(std::system(("DISPLAY=:" + display + " xdotool windowfocus --sync " + window +
                               " key --clearmodifiers Tab space")
                                  .c_str()),
                  0);
        ASSERT_TRUE(wait_for(
            [&] {
                const json st = page.eval(
                    "window.kelpford.invoke('notes_status', {}).then(function (s) {"
                    " return JSON.stringify(s.recording); })");
                return st.is_string() && st.get<std::string>() != "null";
            },
            30s))
            << "notes did not start";

        // Someone speaks on the computer's sound until the last piece is with the transcriber;
        // with Stop, the end comes while it reads the piece.
        const pid_t player = spawn({"sh", "-c", "while :; do paplay --device=spk '" + speech.string() + "'; done"},
                                   {{"PULSE_SERVER", sound.server()}}, home / "player.log");
        children.pids.push_back(player);
        std::this_thread::sleep_for(2s);
        if (c.stop_first) {
            page.eval("window.kelpford.invoke('notes_stop', {}).then(function () { return 'ok'; })");
            ASSERT_TRUE(wait_for([&] { return fs::exists(wdir / "pid"); }, 30s))
                << "the last piece was not transcribed";
        }

        if (c.how == End::DisplayGone) {
            ::kill(xvfb, SIGTERM);
        } else {
            ASSERT_EQ(::kill(program, c.sig), 0);
        }
        const auto code = wait_exit(program, 60s);
        if (!code) {
            ::kill(program, SIGKILL);
            wait_exit(program, 5s);
        }
        std::erase(children.pids, program);  // reaped: its number may be anyone's now
        ASSERT_TRUE(code.has_value()) << "the program did not end";
        // Quit's code for the ends asked for; the display's loss is an end nobody chose.
        const int want = c.how == End::DisplayGone ? 1 : c.sig == SIGKILL ? -1 : 0;
        if (*code != want) {
            const std::string log = kf::testing::read_bytes(home / "program.log");
            ADD_FAILURE() << "ended with " << *code << " instead of " << want << "; the program's last words:\n"
                          << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }

        // The transcriber goes with the program (and so does what it held).
        if (fs::exists(wdir / "pid")) {
            const pid_t transcriber = std::stoi(kf::testing::read_bytes(wdir / "pid"));
            EXPECT_TRUE(wait_for([&] { return process_gone(transcriber); }, 60s));
        }
        std::vector<std::string> left;
        EXPECT_EQ(bytes_in(tmp, left), 0u);
        for (const auto& name : left) ADD_FAILURE() << "left in notes-tmp: " << name;

        const auto transcript = http.get("http://127.0.0.1:8765/dev/meetings/" + meeting + "/transcript.json");
        const json t = json::parse(transcript.body, nullptr, false);
        if (c.catchable) {
            EXPECT_EQ(t.value("finished", false), true) << transcript.body;
        }
    }
    fs::remove_all(root);
}

}  // namespace
