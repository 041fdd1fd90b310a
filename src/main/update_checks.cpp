// When to look for a new release, when to install it and what to tell the person.
#include <QApplication>
#include <QWebEnginePage>

#include <cstdio>
#include <thread>

#include "common/known_folders.h"
#include "helper/helper_state.h"
#include "helper/jobs.h"
#include "main/app_context.h"
#include "main/qt_services.h"
#include "main/links.h"
#include "main/update_checks.h"
#include "main/single_instance.h"
#include "main/web_window.h"
#include "notes/commands.h"
#include "notes/notes_state.h"
#include "platform/program.h"
#include "update/apply.h"
#include "update/handover.h"
#include "update/install.h"
#include "update/launch.h"
#include "update/release.h"
#include "update/signature.h"
#include "main/sentences.h"

namespace kf::shell {

namespace fs = std::filesystem;

namespace {
constexpr auto kFirstCheck = std::chrono::seconds(20);
constexpr auto kBetweenChecks = std::chrono::seconds(7200);

HttpClient& update_client() {
    static HttpClient c(HttpClient::Options{"Kelpford/" + std::string(kAppVersion), std::chrono::milliseconds(60'000)});
    return c;
}

std::optional<update::UpdatePlaces> update_paths(const App& app) {
    auto data = local_app_dir();
    if (!data) return std::nullopt;
    return update::UpdatePlaces{*data / "updates", app.update_root ? fs::path(*app.update_root) : *data / "versions",
                                *data / "update.lock"};
}

// The real main window, read on the main thread; a window that cannot be read counts as
// hidden. A minimised window is put away too: without a tray, closing minimises it.
bool main_window_visible(App& app) {
    return app.services.runtime->call_on_main([] {
        const WebWindow* w = find_web_window("main");
        return w && w->isVisible() && !w->isMinimized();
    });
}

// A job of the Remote Helper or a notes recording would be cut off by a restart.
bool busy(const App& app) {
    if (app.helper && helper::job_running(*app.helper)) return true;
    if (app.notes && notes::notes_recording(*app.notes)) return true;
    return false;
}

// When an automatic check may restart the program: nobody looks at the main window, no job
// runs, notes do not record. Asked before the download and again right before installing,
// since any of them may have started while the package was on its way.
bool quiet_moment(App& app) { return !main_window_visible(app) && !busy(app); }

std::optional<fs::path> running_version_dir(const App& app) {
    if (app.exe_path.empty()) return std::nullopt;
    return fs::path(app.exe_path).parent_path().parent_path();  // <version>/bin/kelpford
}

// The arguments the updated program starts with, so that it comes back as this one was.
// Every such choice belongs here.
std::vector<std::string> restart_arguments(App& app) {
    std::vector<std::string> args;
    if (!main_window_visible(app)) args.emplace_back("--hidden");
    return args;
}

}  // namespace

namespace {
// Tells the person only what a manual check found; an automatic one stays quiet.
void tell(App& app, bool manual, const std::string& title, const std::string& body) {
    if (manual) show_notification(app, title, body);
}

// The release the feed offers when it is newer than this program and the installed one.
std::optional<update::Release> newer_release(App& app, const update::UpdatePlaces& paths, bool manual) {
    const update::SemVer& running = app.context->identity.version;
    auto reply = update_client().get(app.context->update_endpoints().front());
    update::CheckResult check;
    if (reply.transport_ok() && reply.status == 200)
        check = update::read_manifest(reply.body, running, update::platform_key(),
                                      update::installed_version(paths.root));
    if (check.outcome == update::CheckOutcome::Error) {
        tell(app, manual, kCheckFailedTitle, kCheckFailedBody);
        return std::nullopt;
    }
    if (check.outcome == update::CheckOutcome::UpToDate) {
        tell(app, manual, kUpToDateTitle, up_to_date_body(update::format_semver(running)));
        return std::nullopt;
    }
    return check.release;
}

}  // namespace

void check_for_updates(App& app, bool manual) {
    auto paths = update_paths(app);
    if (app.context->update_endpoints().empty() || !paths) return;  // no updater can be made: quietly
    auto release = newer_release(app, *paths, manual);
    if (!release) return;
    // A version that did not come up is not fetched or started again: once told is enough.
    if (update::version_failed(paths->root, release->version))
        return tell(app, manual, kUpdateFailedTitle, kUpdateFailedBody);
    if (!manual && !quiet_moment(app)) return;
    tell(app, manual, kUpdatingTitle, updating_body(release->version));
    auto failed = [&](const std::string& why) {
        std::fprintf(stderr, "Kelpford: the update was not installed: %s\n", why.c_str());
        tell(app, manual, kUpdateFailedTitle, kUpdateFailedBody);
    };
    const auto& st = app.update_settings;
    update::InstallRequest request{*release,
                                   app.context->update_pubkey(),
                                   *paths,
                                   {st.low_speed_bytes_per_second, st.low_speed_time, st.download_total},
                                   {st.max_unpacked_bytes, st.max_entries},
                                   running_version_dir(app),
                                   st.takeover_wait,
                                   {{kHandedOverVariable, "1"}}};
    if (!inside(app.launcher_path, paths->root)) request.env.emplace_back(kOriginVariable, app.launcher_path);
    SingleInstance* instance = app.single_instance;
    update::InstallHooks hooks;
    hooks.may_install = [&app, manual] { return manual || quiet_moment(app); };
    hooks.restart_arguments = [&app] { return restart_arguments(app); };
    hooks.release_instance = [&app, instance] {
        if (instance) app.services.runtime->call_on_main([instance] { instance->release(); });
    };
    hooks.reclaim_instance = [&app, instance] {
        if (instance) app.services.runtime->call_on_main([instance] { instance->reclaim(); });
    };
    hooks.another_program_holds_instance = [instance] {
        if (!instance) return false;
        auto other = instance->holder();
        return other && *other != platform::current_process_id();
    };
    // Returns only when this program goes on; a new version that took over ended it.
    const update::InstallReport report = update::install_release_and_exit(update_client(), request, hooks);
    if (report.outcome == update::InstallOutcome::Failed) return failed(report.why);
    if (report.outcome == update::InstallOutcome::NotUp) {
        // The person must know: the new version did not come up, so this one stays (also
        // after an automatic check).
        show_notification(app, kUpdateFailedTitle, kUpdateFailedBody);
    }
}

namespace {
// The version that failed at this start, when the launcher started this program in its place.
std::string g_failed_at_start;
}  // namespace

void take_failed_start_note() {
    if (const char* v = std::getenv(update::kFailedAtStartVariable)) g_failed_at_start = v;
    platform::set_environment_variable(update::kFailedAtStartVariable,
                                       std::nullopt);  // children and later restarts start clean
}

// True when a version was found that never came up.
bool tidy_update_folders(App& app) {
    auto paths = update_paths(app);
    if (!paths) return false;
    return !update::tidy_update_folders(*paths, running_version_dir(app)).empty();
}

bool inside(const std::string& path, const fs::path& folder) {
    if (path.empty()) return false;
    std::error_code e1, e2;
    auto p = fs::weakly_canonical(path, e1);
    auto f = fs::weakly_canonical(folder, e2);
    if (e1 || e2) return false;
    auto rel = p.lexically_relative(f);
    return !rel.empty() && *rel.begin() != "..";
}

std::string launcher_program(const std::string& self) {
    std::string origin;
    if (const char* o = std::getenv(kOriginVariable)) origin = o;
    platform::set_environment_variable(kOriginVariable, std::nullopt);  // children and later restarts start clean
    auto data = local_app_dir();
    const fs::path root = data ? *data / "versions" : fs::path();
    if (root.empty() || !inside(self, root)) return self;
    if (!origin.empty() && fs::path(origin).is_absolute() && !inside(origin, root) &&
        platform::is_runnable_file(origin))
        return origin;
    auto launcher = update::installed_launcher(root, update::running_version());
    return launcher ? launcher->string() : self;
}

void update_loop(App& app) {
    if (tidy_update_folders(app) || !g_failed_at_start.empty())
        show_notification(app, kUpdateFailedTitle, kUpdateFailedBody);
    auto& clock = app.services.runtime->clock();
    if (clock.wait_for(kFirstCheck) == WaitResult::Stopped) return;
    for (;;) {
        check_for_updates(app, false);
        if (clock.wait_for(kBetweenChecks) == WaitResult::Stopped) return;
    }
}

void start_update_loop(App& app) {
    app.check_for_updates = [&app](bool manual) {
        app.services.runtime->spawn([&app, manual] { check_for_updates(app, manual); });
    };
    // Entries written by an older program name its own path, or a version inside the versions
    // folder that may go with it; from now on they name the launcher program.
    if (app.services.autostart && !app.launcher_path.empty()) app.services.autostart->point_at(app.launcher_path);
    app.services.runtime->spawn([&app] { update_loop(app); });
}

}  // namespace kf::shell

namespace kf::shell {

void say_up_when_fully_up() {
    WebWindow* main = find_web_window("main");
    if (!main || !main->page()) return;
    // The first page load that ends means the web engine runs; everything else the setup step
    // built before. A page that never loads is not a program that came up.
    auto* once = new QObject(main);
    QObject::connect(main->page(), &QWebEnginePage::loadFinished, once, [once](bool ok) {
        if (!ok) return;
        update::say_up();
        once->deleteLater();
    });
}

}  // namespace kf::shell
