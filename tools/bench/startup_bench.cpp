// Start-up: launch -> the service's dashboard painted, for Kelpford and for a minimal web-view
// window built here that opens the same dashboard directly (same engine, same flags, and the
// same compositing: the program's own rule picks it for both). The dashboard tells a loopback
// service when its first frame is out; the time and the CPU of the whole process tree (the
// engine's helper processes included) are taken at that moment. Then --hidden -> the icon
// docked in the tray (trayer, started here), against a minimal program that makes a tray
// icon and a hidden web view on the same dashboard.
// The dev build's site is http://127.0.0.1:8765, so run it in a private network namespace:
//   unshare -n sh -c 'ip link set lo up; xvfb-run -a kf_bench_startup 9 build/dev/src/main/kelpford'
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "main/compositing.h"

namespace {

namespace fs = std::filesystem;

// The dashboard: reports its first painted frame (two animation frames after it is parsed).
const char* const kDashboard = R"(<!DOCTYPE html><html><head><title>Dashboard</title></head><body>
<h1>Welcome</h1><p>Your team's dashboard.</p>
<script>requestAnimationFrame(function(){requestAnimationFrame(function(){
fetch('/painted',{method:'POST',cache:'no-store'});});});</script></body></html>)";

struct Painted {
    std::mutex mu;
    std::condition_variable cv;
    bool seen = false;
};

// What a process of the tree is, from the engine's "--type=" argument: "main" for the
// program itself, else "renderer", "zygote", "utility", "gpu-process", ... The engine
// rewrites its helpers' command lines as one text, so the argument is looked for anywhere.
std::string process_kind(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string cmdline = ss.str();
    const auto at = cmdline.find("--type=");
    if (at == std::string::npos) return "main";
    const auto end = cmdline.find_first_of(std::string(" \0", 2), at);
    return cmdline.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// Adds the CPU `c` of process `pid` to its kind; with KF_BENCH_THREADS set, the main process is
// split by thread name ("main/<name>"); "main/ended" is the rest: threads that have ended, and
// the difference between the process's ticks and its threads' nanoseconds.
void add_by_kind(pid_t pid, double c, std::map<std::string, double>& by_kind) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    const std::string kind = process_kind(dir);
    if (kind != "main" || !std::getenv("KF_BENCH_THREADS")) {
        by_kind[kind] += c;
        return;
    }
    double threads = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(dir / "task", ec)) {
        std::ifstream in(t.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        // Numbered pools count as one.
        while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
        // The scheduler's nanoseconds: the threads' ticks are too coarse for their few milliseconds.
        std::ifstream sched(t.path() / "schedstat");
        double ns = 0;
        if (!(sched >> ns)) continue;
        by_kind["main/" + name] += ns / 1e9;
        threads += ns / 1e9;
    }
    by_kind["main/ended"] += c - threads;
}

// user + system CPU seconds of `root` and every descendant alive now; with `by_kind`, also
// summed by the kind of process. The kernel gives those in clock ticks (10 ms) per process,
// which moves a start's ~0.3 s by several per cent; with `threads`, also the same tree's CPU
// from the kernel's nanosecond clocks.
double tree_cpu_seconds(pid_t root, std::map<std::string, double>* by_kind = nullptr, double* threads = nullptr) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, double> cpu;
    const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        std::string skip;
        for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
        double ut = 0, st = 0;
        rest >> ut >> st;
        const auto pid = static_cast<pid_t>(std::stol(name));
        parent[pid] = static_cast<pid_t>(ppid);
        cpu[pid] = (ut + st) / tick;
    }
    double total = 0;
    for (const auto& [pid, c] : cpu) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                total += c;
                if (by_kind) add_by_kind(pid, c, *by_kind);
                if (threads) *threads += kf::bench::process_cpu_seconds(pid);
                break;
            }
        }
    }
    return total;
}

// Starts `argv` with `env` in its own process group, its error output dropped.
pid_t start_group(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (!std::freopen("/dev/null", "w", stderr)) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Ends the group `start_group` made: the started program first (a profiler wrapped around it
// writes its data), then the rest.
void end_group(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

struct Run {
    double seconds = 0;
    double cpu = 0;
    double cpu_ns = 0;                      // the same CPU from the nanosecond clocks
    std::map<std::string, double> by_kind;  // CPU seconds by kind of process (run_once only)
};

// Starts `argv` with `env` in its own process group and waits for the dashboard's report.
Run run_once(Painted& painted, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    {
        std::lock_guard lk(painted.mu);
        painted.seen = false;
    }
    const double t0 = kf::bench::wall_seconds();
    const pid_t pid = start_group(argv, env);
    Run r;
    std::unique_lock lk(painted.mu);
    const bool ok = painted.cv.wait_for(lk, std::chrono::seconds(30), [&] { return painted.seen; });
    r.seconds = kf::bench::wall_seconds() - t0;
    lk.unlock();
    r.cpu = tree_cpu_seconds(pid, &r.by_kind, &r.cpu_ns);
    end_group(pid);
    if (!ok) {
        std::fprintf(stderr, "%s: the dashboard was not painted within 30 s\n", argv[0].c_str());
        std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the engine's helpers end too
    return r;
}

// CPU of the process tree started by `argv` between `from` and `to` seconds after launch
// (it is ended afterwards).
double cpu_between(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, double from,
                   double to) {
    const pid_t pid = start_group(argv, env);
    std::this_thread::sleep_for(std::chrono::duration<double>(from));
    const double c0 = tree_cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(to - from));
    const double c1 = tree_cpu_seconds(pid);
    end_group(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return (c1 - c0) / (to - from);
}

// The same work as the program's own start: a start page from a scheme of the program's
// own, which probes the service and hands over to its dashboard on another site. Serves the
// program's start page with the service's address written in and its icons, from the files
// the program's build embeds, with none of the program's own serving code.
constexpr const char* kStartScheme = "bench-app";

class StartPageHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit StartPageHandler(QObject* parent) : QWebEngineUrlSchemeHandler(parent) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QString path = job->requestUrl().path();
        QString file = QStringLiteral(KF_SOURCE_DIR "/pages/index.html");
        QByteArray type = "text/html";
        if (path == QStringLiteral("/icon.png")) {
            file = QStringLiteral(KF_SOURCE_DIR "/pages/icon.png");
            type = "image/png";
        } else if (path.startsWith(QStringLiteral("/icon-")) && path.endsWith(QStringLiteral(".png"))) {
            file = QStringLiteral(KF_BINARY_DIR "/generated/pages") + path;
            type = "image/png";
        }
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        QByteArray bytes = in.readAll();
        if (type == "text/html") bytes.replace("@KF_SITE@", "http://127.0.0.1:8765");
        auto* buffer = new QBuffer(job);
        buffer->setData(bytes);
        job->reply(type, buffer);
    }
};

// The reference programs: what any Qt WebEngine program does, with the compositing the
// program picks for the same environment. `persistent`: the web data kept on disk, as the
// program keeps its sign-in (the engine's default profile is off the record, in memory only).
// A `url` of the start scheme is served by the start page handler.
int minimal_window(int argc, char** argv, const char* url, bool tray, bool persistent) {
    const bool start_page = QString::fromUtf8(url).startsWith(QString::fromUtf8(kStartScheme) + ':');
    if (start_page) {
        QWebEngineUrlScheme scheme(kStartScheme);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    kf::shell::use_software_compositing_without_gpu();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QWebEngineView view;
    if (persistent) view.setPage(new QWebEnginePage(new QWebEngineProfile(QStringLiteral("bench"), &view), &view));
    if (start_page) view.page()->profile()->installUrlSchemeHandler(kStartScheme, new StartPageHandler(&view));
    view.resize(1200, 820);
    view.load(QUrl(QString::fromUtf8(url)));
    QMenu menu;
    QSystemTrayIcon icon;
    if (tray) {
        menu.addAction(QStringLiteral("Quit"), &app, &QApplication::quit);
        icon.setIcon(QIcon(QStringLiteral(KF_SOURCE_DIR "/pages/icon.png")));
        icon.setContextMenu(&menu);
        icon.show();
    } else {
        view.show();
    }
    return app.exec();
}

// The median CPU of each kind of process over `runs`, on one line.
void print_by_kind(const char* who, const std::vector<Run>& runs) {
    std::map<std::string, std::vector<double>> samples;
    for (const auto& r : runs)
        for (const auto& [kind, c] : r.by_kind) samples[kind];
    for (const auto& r : runs)
        for (auto& [kind, v] : samples) v.push_back(r.by_kind.count(kind) ? r.by_kind.at(kind) : 0.0);
    std::printf("    %-18s", who);
    for (const auto& [kind, v] : samples) {
        const double median = kf::bench::summarise(v).median;
        if (median >= 0.0005) std::printf(" %s %.3f", kind.c_str(), median);
    }
    std::printf("\n");
}

// Watches the display for a window that leaves the root for a tray (XEmbed docking reparents
// the icon's window into the tray's).
class DockWatch {
public:
    DockWatch() {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_);
        ok_ = true;
    }
    ~DockWatch() { xcb_disconnect(conn_); }
    bool ok() const { return ok_; }
    // Drops what happened so far: a round trip first, so events the server sent before it
    // are in hand and go too.
    void reset() {
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) std::free(e);
    }
    // Waits for a window of process `pid` to be docked; false after `limit` seconds. A window
    // that names another process (an earlier run's, undocked late) does not count.
    bool wait_docked(double limit, pid_t pid) {
        const double end = kf::bench::wall_seconds() + limit;
        while (kf::bench::wall_seconds() < end) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
                bool docked = false;
                if ((e->response_type & 0x7f) == XCB_REPARENT_NOTIFY) {
                    const auto* r = reinterpret_cast<xcb_reparent_notify_event_t*>(e);
                    docked = r->parent != root_ && window_pid(r->window).value_or(pid) == pid;
                }
                std::free(e);
                if (docked) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    // The process a window says it belongs to, if it says.
    std::optional<pid_t> window_pid(xcb_window_t window) {
        static const char kName[] = "_NET_WM_PID";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 1, sizeof kName - 1, kName),
                                                              nullptr);
        if (!atom) return std::nullopt;
        const xcb_atom_t name = atom->atom;
        std::free(atom);
        if (name == XCB_ATOM_NONE) return std::nullopt;
        xcb_get_property_reply_t* prop =
            xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, name, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<pid_t> result;
        if (prop && xcb_get_property_value_length(prop) == 4)
            result = static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(prop)));
        std::free(prop);
        return result;
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    bool ok_ = false;
};

// Starts `argv` and waits until its tray icon is docked.
Run run_docked(DockWatch& watch, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    watch.reset();
    const double t0 = kf::bench::wall_seconds();
    const pid_t pid = start_group(argv, env);
    Run r;
    const bool ok = watch.wait_docked(30, pid);
    r.seconds = kf::bench::wall_seconds() - t0;
    r.cpu = tree_cpu_seconds(pid, nullptr, &r.cpu_ns);
    end_group(pid);
    if (!ok) {
        std::fprintf(stderr, "%s: no tray icon docked within 30 s\n", argv[0].c_str());
        std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--minimal") return minimal_window(argc, argv, argv[2], false, false);
    if (argc == 3 && std::string(argv[1]) == "--minimal-kept") return minimal_window(argc, argv, argv[2], false, true);
    if (argc == 3 && std::string(argv[1]) == "--minimal-tray") return minimal_window(argc, argv, argv[2], true, false);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    const std::string kelpford = argc > 2 ? argv[2] : "build/dev/src/main/kelpford";
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "needs a display (xvfb-run)\n");
        return 1;
    }
    kf::bench::print_machine();

    Painted painted;
    httplib::Server svr;
    // The start page as the program serves it, for the minimal window to show the same page.
    std::string start_page;
    {
        std::ifstream in(std::string(KF_SOURCE_DIR) + "/pages/index.html");
        std::stringstream ss;
        ss << in.rdbuf();
        start_page = ss.str();
        for (size_t p = start_page.find("@KF_SITE@"); p != std::string::npos; p = start_page.find("@KF_SITE@"))
            start_page.replace(p, 9, "http://127.0.0.1:8765");
    }
    std::mutex hang_mu;
    std::condition_variable hang_cv;
    bool hang = false, stopping = false;
    svr.Get("/api/health", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lk(hang_mu);
        // A service that takes the connection and never answers (until the bench ends).
        hang_cv.wait(lk, [&] { return !hang || stopping; });
        res.set_content("{}", "application/json");
    });
    svr.Get("/start.html",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(start_page, "text/html"); });
    svr.Get("/dashboard-welcome.html",
            [](const httplib::Request&, httplib::Response& res) { res.set_content(kDashboard, "text/html"); });
    svr.Post("/painted", [&](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lk(painted.mu);
            painted.seen = true;
        }
        painted.cv.notify_all();
        res.status = 204;
    });
    if (!svr.bind_to_port("127.0.0.1", 8765)) {
        std::fprintf(stderr, "port 8765 is taken: run in a private network namespace (unshare -n)\n");
        return 1;
    }
    std::thread server([&] { svr.listen_after_bind(); });

    const fs::path home = fs::temp_directory_path() / ("kf-bench-start-" + std::to_string(getpid()));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::map<std::string, std::string> env{{"HOME", home.string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"XDG_RUNTIME_DIR", (home / "run").string()}};
    if (!std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu";
    if (geteuid() == 0) env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::vector<std::string> minimal{self, "--minimal", "http://127.0.0.1:8765/dashboard-welcome.html"};
    const std::vector<std::string> program{kelpford};
    // Kelpford lives in the tray: a tray on the display for every run, as on the desktops it is made for.
    DockWatch dock;
    pid_t tray_pid = -1;
    if (std::system("command -v trayer >/dev/null 2>&1") == 0) {
        tray_pid = start_group({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                "--width", "200", "--heighttype", "pixel", "--height", "24"},
                               {});
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    const std::vector<std::string> minimal_kept{self, "--minimal-kept", "http://127.0.0.1:8765/dashboard-welcome.html"};
    // One start each first: the program's first start writes its markers and entries.
    run_once(painted, program, env);
    run_once(painted, minimal, env);
    // The same work as the program: its start page first, which probes and hands over.
    const std::vector<std::string> minimal_start_page{self, "--minimal-kept",
                                                      std::string(kStartScheme) + "://app/index.html"};
    run_once(painted, minimal_kept, env);
    run_once(painted, minimal_start_page, env);
    std::vector<double> kt, kc, mt, mc, pt, pc, st, sc;
    std::vector<Run> kr, mr, pr, sr;
    for (int i = 0; i < runs; ++i) {
        Run k = run_once(painted, program, env);
        Run m = run_once(painted, minimal, env);
        Run p = run_once(painted, minimal_kept, env);
        Run sp = run_once(painted, minimal_start_page, env);
        kr.push_back(k), mr.push_back(m), pr.push_back(p), sr.push_back(sp);
        st.push_back(sp.seconds), sc.push_back(sp.cpu);
        kt.push_back(k.seconds), kc.push_back(k.cpu), mt.push_back(m.seconds), mc.push_back(m.cpu);
        pt.push_back(p.seconds), pc.push_back(p.cpu);
    }
    auto KT = kf::bench::summarise(kt), KC = kf::bench::summarise(kc), MT = kf::bench::summarise(mt),
         MC = kf::bench::summarise(mc), PT = kf::bench::summarise(pt), PC = kf::bench::summarise(pc),
         ST = kf::bench::summarise(st), SC = kf::bench::summarise(sc);
    std::printf("launch -> dashboard painted, %d interleaved runs (best / median), compositing: %s:\n", runs,
                std::getenv("QT_QUICK_BACKEND") ? std::getenv("QT_QUICK_BACKEND") : "the program's choice");
    std::printf("  Kelpford:           %.3f / %.3f s, CPU %.3f / %.3f s\n", KT.best, KT.median, KC.best, KC.median);
    std::printf("  minimal web view:   %.3f / %.3f s, CPU %.3f / %.3f s\n", MT.best, MT.median, MC.best, MC.median);
    std::printf("  the same, web data kept on disk: %.3f / %.3f s, CPU %.3f / %.3f s\n", PT.best, PT.median, PC.best,
                PC.median);
    std::printf("  ratio (medians):    time %.2f, CPU %.2f; against the one keeping its data: time %.2f, CPU %.2f\n",
                KT.median / MT.median, KC.median / MC.median, KT.median / PT.median, KC.median / PC.median);
    std::printf("  the same, keeping its data, through the start page first: %.3f / %.3f s, CPU %.3f / %.3f s\n",
                ST.best, ST.median, SC.best, SC.median);
    std::printf("  ratio against the same work (start page, probe, hand-over): time %.2f, CPU %.2f\n",
                KT.median / ST.median, KC.median / SC.median);
    // The same CPU from the kernel's nanosecond clocks: finer than the clock ticks above.
    auto ns_median = [](const std::vector<Run>& runs) {
        std::vector<double> v;
        v.reserve(runs.size());
        for (const auto& r : runs) v.push_back(r.cpu_ns);
        return kf::bench::summarise(v).median;
    };
    const double k_ns = ns_median(kr), m_ns = ns_median(mr), s_ns = ns_median(sr);
    std::printf(
        "  CPU in nanoseconds (medians): Kelpford %.4f s, minimal web view %.4f s, "
        "same work %.4f s; ratios %.2f and %.2f\n",
        k_ns, m_ns, s_ns, k_ns / m_ns, k_ns / s_ns);
    std::printf("  CPU by kind of process at the painted moment (medians, s):\n");
    print_by_kind("Kelpford:", kr);
    print_by_kind("minimal web view:", mr);
    print_by_kind("the same, kept:", pr);
    print_by_kind("kept, start page:", sr);

    // --hidden: the icon docked in a tray.
    if (tray_pid > 0 && dock.ok()) {
        const std::vector<std::string> hidden_program{kelpford, "--hidden"};
        const std::vector<std::string> minimal_tray{self, "--minimal-tray",
                                                    "http://127.0.0.1:8765/dashboard-welcome.html"};
        std::vector<double> ht, hc, rt, rc, hn, rn;
        for (int i = 0; i < runs; ++i) {
            Run h = run_docked(dock, hidden_program, env);
            Run r = run_docked(dock, minimal_tray, env);
            ht.push_back(h.seconds), hc.push_back(h.cpu), rt.push_back(r.seconds), rc.push_back(r.cpu);
            hn.push_back(h.cpu_ns), rn.push_back(r.cpu_ns);
        }
        auto HT = kf::bench::summarise(ht), HC = kf::bench::summarise(hc), RT = kf::bench::summarise(rt),
             RC = kf::bench::summarise(rc);
        std::printf("--hidden -> icon docked in the tray, %d interleaved runs (best / median):\n", runs);
        std::printf("  Kelpford --hidden:  %.3f / %.3f s, CPU %.3f / %.3f s\n", HT.best, HT.median, HC.best, HC.median);
        std::printf("  minimal tray icon:  %.3f / %.3f s, CPU %.3f / %.3f s\n", RT.best, RT.median, RC.best, RC.median);
        std::printf("  ratio (medians):    time %.2f, CPU %.2f\n", HT.median / RT.median, HC.median / RC.median);
        const double h_ns = kf::bench::summarise(hn).median, r_ns = kf::bench::summarise(rn).median;
        std::printf("  CPU in nanoseconds (medians): %.4f s and %.4f s; ratio %.2f\n", h_ns, r_ns, h_ns / r_ns);
    } else {
        std::printf("--hidden -> icon docked: skipped (needs trayer)\n");
    }
    if (std::getenv("KF_BENCH_STARTUP_ONLY")) {
        if (tray_pid > 0) end_group(tray_pid);
        svr.stop();
        server.join();
        fs::remove_all(home);
        return 0;
    }

    // A service that never answers: the program on its start page against the minimal window
    // on the same page (served here), while the probe hangs and after its time limit.
    {
        std::lock_guard lk(hang_mu);
        hang = true;
    }
    const std::vector<std::string> minimal_start{self, "--minimal", "http://127.0.0.1:8765/start.html"};
    const double k_hang = cpu_between(program, env, 2, 8), m_hang = cpu_between(minimal_start, env, 2, 8);
    const double k_wait = cpu_between(program, env, 12, 18), m_wait = cpu_between(minimal_start, env, 12, 18);
    std::printf("service accepts but never answers, CPU share of one core:\n");
    std::printf("  probing (2-8 s):   Kelpford %.2f%%, minimal window %.2f%%\n", k_hang * 100, m_hang * 100);
    std::printf("  waiting (12-18 s): Kelpford %.2f%%, minimal window %.2f%%\n", k_wait * 100, m_wait * 100);
    {
        std::lock_guard lk(hang_mu);
        stopping = true;
    }
    hang_cv.notify_all();
    if (tray_pid > 0) end_group(tray_pid);
    svr.stop();
    server.join();
    fs::remove_all(home);
    return 0;
}
