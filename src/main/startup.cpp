#include "main/startup.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/known_folders.h"
#include "helper/helper_state.h"
#include "helper/record.h"
#include "main/app_context.h"
#include "main/first_run.h"
#include "main/main_window.h"
#include "main/page_table.h"
#include "main/qt_services.h"
#include "main/links.h"
#include "main/tray.h"
#include "main/update_checks.h"
#include "main/single_instance.h"
#include "main/wiring.h"
#include "main/qt_text.h"
#include "notes/notes_state.h"
#include "notes/commands.h"
#include "notes/transcribe.h"
#include "platform/autostart.h"
#include "platform/data_protection.h"
#include "platform/process.h"
#include "platform/program.h"
#include "update/handover.h"
#include "update/install.h"
#include "update/launch.h"

namespace kf::shell {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Every end the program can catch ends it the way the tray's Quit does, so a running notes
// session stops as with Stop and no meeting audio stays behind: on Linux SIGTERM (a service
// manager, `kill`), SIGHUP (the terminal or the session gone), SIGINT and SIGQUIT (the
// keyboard). The request only wakes the event loop, which then quits with code 0.
void quit_on_terminate_signal(QObject* owner) {
    QPointer<QObject> target(owner);
    platform::on_end_request([target] {
        if (target)
            QMetaObject::invokeMethod(
                target, [] { QApplication::exit(0); }, Qt::QueuedConnection);
    });
}

// The session manager ends its clients at a log-out with a quit request. Left to Qt, the
// request first asks every window to close, and the notes window refuses while it records, so
// the program would stay until the session kills it.
class QuitRequestFilter final : public QObject {
public:
    QuitRequestFilter(QObject& app, std::function<void()> end) : QObject(&app), app_(&app), end_(std::move(end)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != app_ || event->type() != QEvent::Quit) return false;
        end_();
        return true;
    }

private:
    QObject* app_;
    std::function<void()> end_;
};

void end_notes_with_the_program(App& app) {
    if (app.notes) notes::end_notes_with_program(*app.notes, app.services);
    platform::kill_all_child_processes();
}

// When the display connection breaks (the X server gone, as at a log-out), Qt ends the program
// with exit(1) from inside the event loop. The notes end as at Quit; then the process ends at
// once, as after Quit, rather than run static destructors under threads that still work.
App* g_running_app = nullptr;
void end_after_lost_display() {
    if (g_running_app == nullptr) return;
    end_notes_with_the_program(*g_running_app);
    std::fflush(nullptr);
    std::_Exit(1);
}

HttpClient make_client(const std::string& user_agent) {
    // Every client has its total time-out; there is no fallback without one.
    return HttpClient(HttpClient::Options{user_agent, std::chrono::milliseconds(60'000)});
}

struct ContextJob {
    PageTable table;
    std::optional<AppContext> result;
    bool failed = false;
};

void build_context(ContextJob& job) {
    try {
        job.result = build_app_context(std::move(job.table));
    } catch (const std::exception&) {
        job.failed = true;
    }
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_startup_thread() {
    ContextJob job{compiled_page_table(), std::nullopt, false};
    if (!platform::run_on_thread_with_stack(8u * 1024u * 1024u, [&job] { build_context(job); }))
        fatal("unable to create thread with 8MiB stack");
    if (job.failed || !job.result) {
        std::fprintf(stderr, "Kelpford: creating the application context failed\n");
        std::exit(101);
    }
    return std::move(*job.result);
}

fs::path update_root() {
    auto data = local_app_dir();
    return data ? *data / "versions" : fs::path();
}

// Before anything is built: when a newer version is installed than this program, that one
// runs instead, with the same arguments, and this program ends once it is up (or has handed
// its start to the running program). A version that fails to come up is never started again:
// the version before it runs, or else this program, and tells the person.
void hand_over_to_installed_version(int argc, char** argv, const std::string& self, const std::string& launcher) {
    const bool handed_over = std::getenv(kHandedOverVariable) != nullptr;
    platform::set_environment_variable(kHandedOverVariable, std::nullopt);  // children and later restarts start clean
    if (handed_over || argv == nullptr || argc < 1) return;
    auto root = update_root();
    if (root.empty()) return;
    update::LaunchRequest request{root,
                                  root.parent_path() / "update.lock",
                                  update::running_version(),
                                  self,
                                  std::vector<std::string>(argv + 1, argv + argc),
                                  {{kHandedOverVariable, "1"}}};
    if (!inside(launcher, root)) request.env.emplace_back(kOriginVariable, launcher);
    const auto launch = update::start_installed_version(request);
    if (launch.started) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (!launch.failed.empty())
        platform::set_environment_variable(update::kFailedAtStartVariable, launch.failed.back());
}

}  // namespace

QObject* end_on_quit_request(QObject& app, std::function<void()> end) {
    auto* filter = new QuitRequestFilter(app, std::move(end));
    app.installEventFilter(filter);
    return filter;
}

bool scan_hidden(int argc, const char* const* argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--hidden") == 0) return true;
    return false;
}

void setup_app(App& app, const std::vector<std::string>& start_args) {
    // 1. Start at login, once per user: the person's later "off" is never overridden, also
    // when the marker cannot be stored (then the switch's own remembered choice decides).
    if (app.services.autostart) autostart_default(roaming_app_dir(), *app.services.autostart);
    // 2. The main window on the start page.
    create_main_window(app);
    // 3. Links.
    setup_links(app, start_args);
    // 4-5. Tray menu and icon; the program cannot live without them.
    if (!app.context->default_icon) fatal("Kelpford: app icon");
    if (auto tray = build_tray(app); !tray) fatal("Kelpford: " + tray.error());
    // 6. The Remote Helper loads its record and starts checking in.
    if (app.helper) helper::init_helper(*app.helper, app.services);
    // 7. Automatic update checks.
    start_update_loop(app);
    // An update that started this program waits for it to be fully up.
    say_up_when_fully_up();
}

namespace {
// The desktop-facing services the subsystems use, each posting its work to the main thread.
void make_platform_services(App& app) {
    auto runtime = std::make_shared<Runtime>();
    app.services.runtime = runtime;
    app.services.opener = make_qt_opener(runtime);
    app.services.autostart = platform::make_autostart(std::string(kAppId), std::string(kProductName),
                                                      app.launcher_path);
    app.services.notifier = make_notifier(runtime);
    app.services.dialogs = make_qt_dialogs(runtime);
    app.services.protection = platform::make_data_protection();
    app.services.screen = make_qt_screen(runtime);
    app.services.shell = make_qt_shell(app);
}

// The application object, named as the desktop knows the program. It lives until the
// process ends.
QApplication* make_application(int& argc, char** argv) {
    // The page scheme must be known before the application object.
    register_page_scheme();
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    use_software_compositing_without_gpu();
    QApplication* qapp = nullptr;
    try {
        qapp = new QApplication(argc, argv);
    } catch (const std::exception& e) {
        fatal(std::string("error while running Kelpford: ") + e.what());
    }
    QApplication::setApplicationName(qt_text(kProductName));
    QApplication::setApplicationVersion(qt_text(kAppVersion));
    QApplication::setDesktopFileName(qt_text(kAppId));
    // The main window only hides on close; the tray keeps the program alive.
    QApplication::setQuitOnLastWindowClosed(false);
    return qapp;
}
}  // namespace

[[noreturn]] int app_main(int argc, char** argv) {
    // 1. The one option.
    const bool hidden = scan_hidden(argc, argv);

    static App app;  // lives until the process ends; handlers refer to it from any thread
    app.hidden = hidden;
    app.exe_path = platform::own_program_path(argc > 0 ? argv[0] : nullptr);
    // Autostart, the menu entry and the link handler name a program that survives the
    // versions folder and hands over to the newest installed version.
    app.launcher_path = launcher_program(app.exe_path);
    hand_over_to_installed_version(argc, argv, app.exe_path, app.launcher_path);
    take_failed_start_note();
    update::take_up_channel();

    // 2. Platform services, in their order: single instance (below, once Qt exists), link
    // scheme (setup), opener, start at login, updater (setup), notifications, dialogs.
    make_platform_services(app);

    // 3-4. The two managed states, each with its own client.
    app.helper = std::make_shared<helper::Helper>(make_client("Kelpford-Helper/" + std::string(kAppVersion)));
    app.notes = std::make_shared<notes::Notes>(make_client(notes::kNotesUserAgent));

    // 5. The compiled-in configuration.
    static AppContext context = build_context_on_startup_thread();
    app.context = &context;

    // 6. The application. A second start hands over before it needs a display.
    std::vector<std::string> args(argv, argv + argc);
    std::error_code cwd_error;  // a working folder that has gone away hands over as ""
    Handover me{std::filesystem::current_path(cwd_error).string(), args};
    static SingleInstance instance{std::string(kAppId)};
    if (instance.hand_over_early(me)) std::_Exit(0);
    QApplication* qapp = make_application(argc, argv);
    install_main_poster(*app.services.runtime);

    auto role = instance.start(me, [](const Handover& h) { single_instance_callback(app, h); });
    if (role == SingleInstance::Role::Secondary) std::_Exit(0);
    if (role == SingleInstance::Role::Failed)
        fatal("error while running Kelpford: the single-instance guard could not start");
    app.single_instance = &instance;
    // Meeting audio of a run that ended without its exit path (power loss, SIGKILL) goes now.
    notes::empty_notes_tmp(app.notes->data_dir());

    wire_subsystems(app);

    // 7. The event loop; the setup step is its first event.
    QTimer::singleShot(0, qapp, [args] { setup_app(app, args); });
    quit_on_terminate_signal(qapp);
    end_on_quit_request(*qapp, [] { QApplication::exit(0); });
    g_running_app = &app;
    std::atexit(end_after_lost_display);
    int rc = QApplication::exec();
    g_running_app = nullptr;
    // A running session stops as with Stop; child programs (a transcriber at work) end with the
    // program, and meeting audio with them.
    end_notes_with_the_program(app);
    // Quit ends the process at once: no window's close handling and no pending work are waited for.
    std::fflush(nullptr);
    std::_Exit(rc);
}

}  // namespace kf::shell
