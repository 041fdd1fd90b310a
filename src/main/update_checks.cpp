// When to look for a new release, when to install it and what to tell the person.
#include <QApplication>
#include <QWebEnginePage>

#include <unistd.h>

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
#include "platform/linux/autostart.h"
#include "update/handover.h"
#include "update/install.h"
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

struct UpdatePaths {
    fs::path downloads;  // partial packages, and checked ones kept for a quiet moment
    fs::path root;       // installed versions and `current`
    fs::path lock;       // one update at a time
};

std::optional<UpdatePaths> update_paths(const App& app) {
    auto data = local_app_dir();
    if (!data) return std::nullopt;
    return UpdatePaths{*data / "updates", app.update_root ? fs::path(*app.update_root) : *data / "versions",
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

enum class HandOver { Done, Failed, Superseded };

// Hands the program over to the freshly installed one: the lock is given up and the new
// program started, and only once it says it is fully up is it done: `current` then names
// it. A program that ends, crashes or hangs before that has failed: it is stopped, never
// started again, and this program takes the lock back. When it ended cleanly because
// another program (a link, a login: started meanwhile from the launcher) took the lock,
// that one runs on and this program gives way; the new version was never tried, so it is
// removed and fetched afresh by a later check.
HandOver hand_over_to_new_version(App& app, const UpdatePaths& paths, const fs::path& program,
                                  const std::string& version) {
    SingleInstance* instance = app.single_instance;
    update::StartRequest request{
        program, restart_arguments(app), {{kHandedOverVariable, "1"}}, app.update_settings.takeover_wait};
    if (!inside(app.launcher_path, paths.root)) request.env.emplace_back(kOriginVariable, app.launcher_path);
    if (instance) app.services.runtime->call_on_main([instance] { instance->release(); });
    const auto outcome = update::start_and_wait_until_up(request);
    if (outcome == update::StartOutcome::Up) {
        if (!update::switch_current(paths.root, version))
            std::fprintf(stderr, "Kelpford: version %s is up but could not be made the installed one\n",
                         version.c_str());
        return HandOver::Done;
    }
    std::error_code ec;
    if (outcome == update::StartOutcome::HandedOn && instance) {
        if (auto other = instance->holder(); other && *other != static_cast<long long>(::getpid())) {
            fs::remove_all(paths.root / version, ec);
            return HandOver::Superseded;
        }
    }
    update::record_failed_version(paths.root, version);
    fs::remove_all(paths.root / version, ec);
    if (instance) app.services.runtime->call_on_main([instance] { instance->reclaim(); });
    const char* how = outcome == update::StartOutcome::TimedOut        ? "was not up in time"
                      : outcome == update::StartOutcome::CouldNotStart ? "could not be started"
                                                                       : "ended before it was up";
    std::fprintf(stderr, "Kelpford: version %s %s; it will not be started again\n", version.c_str(), how);
    return HandOver::Failed;
}
}  // namespace

namespace {
// Tells the person only what a manual check found; an automatic one stays quiet.
void tell(App& app, bool manual, const std::string& title, const std::string& body) {
    if (manual) show_notification(app, title, body);
}

// The release the feed offers when it is newer than this program and the installed one.
std::optional<update::Release> newer_release(App& app, const UpdatePaths& paths, bool manual) {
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

// The package of `release`, checked against the built-in key and held open: a package kept
// from an earlier check when it still checks out, else a fresh download. The checked
// package stays under its kept name until it is installed. Call while holding the update
// lock.
Result<std::unique_ptr<update::PackageFile>> checked_package(App& app, const UpdatePaths& paths,
                                                             const update::Release& release) {
    const auto kept = update::kept_package_path(paths.downloads, release.version);
    auto check = [&](const fs::path& path) -> Result<std::unique_ptr<update::PackageFile>> {
        // From here on the package is read through one handle: what is checked is what is
        // unpacked.
        auto file = std::make_unique<update::PackageFile>(path);
        if (!file->ok()) return fail("cannot open the package");
        auto verified = update::verify_release(app.context->update_pubkey(), release.signature, file->blake2b512(),
                                               release.version);
        if (!verified) return verified.failure();
        return file;
    };
    if (auto earlier = check(kept)) return earlier;
    ::unlink(kept.c_str());
    const auto& st = app.update_settings;
    auto package = paths.downloads / ("kelpford-" + release.version + "-" + std::to_string(::getpid()) + ".tar.gz");
    auto hash = update::download_package(update_client(), release.url, package,
                                         {st.low_speed_bytes_per_second, st.low_speed_time, st.download_total});
    if (!hash) return hash.failure();
    auto file = check(package);
    if (file && (*file)->blake2b512() != *hash) file = fail("the package changed after it was received");
    if (!file || ::rename(package.c_str(), kept.c_str()) != 0) ::unlink(package.c_str());
    return file;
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
    if (!ensure_private_dir(paths->downloads) || !ensure_private_dir(paths->root))
        return failed("cannot create the update folders");
    update::UpdateLock lock(paths->lock);
    // Another check, of this program or another, is installing: that one tells its outcome.
    if (!lock.held()) return;
    update::clean_update_folders(paths->downloads, paths->root, running_version_dir(app));
    // The installed version may have changed while another program held the lock.
    if (auto installed = update::installed_version(paths->root);
        installed && update::compare_semver(release->semver, *installed) <= 0)
        return;
    auto package = checked_package(app, *paths, *release);
    if (!package) return failed(package.error());
    // The window may have been opened, a job or notes started while the package came: it
    // stays, checked, for the next quiet check.
    if (!manual && !quiet_moment(app)) return;
    const auto& st = app.update_settings;
    auto exe = update::install_package(**package, paths->root, release->version,
                                       {st.max_unpacked_bytes, st.max_entries}, false);
    ::unlink(update::kept_package_path(paths->downloads, release->version).c_str());
    if (!exe) return failed(exe.error());
    const HandOver handed = hand_over_to_new_version(app, *paths, *exe, release->version);
    if (handed == HandOver::Failed) {
        // The person must know: the new version did not come up, so this one stays (also
        // after an automatic check).
        show_notification(app, kUpdateFailedTitle, kUpdateFailedBody);
        return;
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

void tidy_update_folders(App& app) {
    auto paths = update_paths(app);
    if (!paths) return;
    std::error_code ec;
    if (!fs::exists(paths->lock.parent_path(), ec)) return;  // nothing was ever installed here
    // The program this one replaced may still hold the lock for a moment while it ends.
    for (int i = 0; i < 50; ++i) {
        update::UpdateLock lock(paths->lock);
        if (lock.held()) {
            // A version an update installed but never saw come up (the updating program was
            // stopped during the hand-over) is not started again; this is the one that came up.
            const auto unfinished = update::unfinished_versions(paths->root);
            for (const auto& version : unfinished) {
                update::record_failed_version(paths->root, version);
                std::fprintf(stderr, "Kelpford: version %s never came up; it will not be started again\n",
                             version.c_str());
            }
            update::clean_update_folders(paths->downloads, paths->root, running_version_dir(app));
            if (!unfinished.empty()) show_notification(app, kUpdateFailedTitle, kUpdateFailedBody);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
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
    ::unsetenv(kOriginVariable);  // children and later restarts start clean
    auto data = local_app_dir();
    const fs::path root = data ? *data / "versions" : fs::path();
    if (root.empty() || !inside(self, root)) return self;
    if (!origin.empty() && fs::path(origin).is_absolute() && !inside(origin, root) &&
        ::access(origin.c_str(), X_OK) == 0)
        return origin;
    auto launcher = update::installed_launcher(root, update::running_version());
    return launcher ? launcher->string() : self;
}

void update_loop(App& app) {
    tidy_update_folders(app);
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
    if (auto* sw = dynamic_cast<platform::XdgAutostart*>(app.services.autostart.get());
        sw && !app.launcher_path.empty())
        sw->point_at(app.launcher_path);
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
