// When to look for a new release, when to install it and what to tell the person.
#include <QApplication>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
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
#include "update/install.h"
#include "update/release.h"
#include "update/signature.h"
#include "main/sentences.h"

extern char** environ;

namespace kf::shell {

namespace fs = std::filesystem;

namespace {
constexpr auto kFirstCheck = std::chrono::seconds(20);
constexpr auto kBetweenChecks = std::chrono::seconds(7200);

// One check at a time in this program; the update lock keeps other programs out.
std::mutex& check_lock() {
    static std::mutex m;
    return m;
}

HttpClient& update_client() {
    static HttpClient c(HttpClient::Options{"Kelpford/" + std::string(kAppVersion), std::chrono::milliseconds(60'000)});
    return c;
}

struct UpdatePaths {
    fs::path downloads;  // partial packages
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

std::optional<fs::path> running_version_dir(const App& app) {
    if (app.exe_path.empty()) return std::nullopt;
    return fs::path(app.exe_path).parent_path().parent_path();  // <version>/bin/kelpford
}

// Starts `program` in its own session, so it outlives this one. Nothing on failure.
std::optional<pid_t> start_program(const std::string& program, bool hidden) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    static char hidden_arg[] = "--hidden";
    if (hidden) argv.push_back(hidden_arg);
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    return pid;
}

enum class HandOver { Done, Failed, Superseded };

// Hands the program over to the freshly installed one: the lock is given up, the new
// program started, and only when it holds the lock within the wait is it done. Otherwise
// the new program is stopped, the lock taken back and `current` switched back; unless
// another program (started meanwhile by a link or a login, so from the launcher path: the
// new version) took the lock, which then stays as it is and this program gives way.
HandOver hand_over_to_new_version(App& app, const UpdatePaths& paths, const fs::path& program,
                                  const std::optional<std::string>& previous, const std::string& version) {
    SingleInstance* instance = app.single_instance;
    if (!instance) return HandOver::Failed;
    const bool hidden = !main_window_visible(app);
    app.services.runtime->call_on_main([instance] { instance->release(); });
    auto pid = start_program(program.string(), hidden);
    bool taken = false;
    if (pid) {
        const auto end = std::chrono::steady_clock::now() + app.update_settings.takeover_wait;
        bool ended = false;
        while (!taken && !ended && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            taken = instance->held_by(*pid);
            int status = 0;
            if (!taken && ::waitpid(*pid, &status, WNOHANG) == *pid) ended = true;
        }
        if (!taken && !ended) {
            ::kill(*pid, SIGKILL);
            ::waitpid(*pid, nullptr, 0);
        }
    }
    if (taken) return HandOver::Done;
    if (auto other = instance->holder(); other && *other != static_cast<long long>(::getpid()))
        return HandOver::Superseded;
    // Back to how it was: the previous version (or none) is the installed one again, and the
    // version that could not start is removed so the next check fetches it afresh.
    update::switch_current(paths.root, previous.value_or(""));
    std::error_code ec;
    if (!previous || *previous != version) fs::remove_all(paths.root / version, ec);
    app.services.runtime->call_on_main([instance] { instance->reclaim(); });
    return HandOver::Failed;
}

// Points the autostart entry and the link handler at `launcher` (each keeps its own state).
void point_launchers_at(App& app, const std::string& launcher) {
    app.launcher_path = launcher;
    if (auto* sw = dynamic_cast<platform::XdgAutostart*>(app.services.autostart.get())) sw->point_at(launcher);
    if (app.context) register_link_scheme(app);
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

// Downloads the release, checks it against the built-in key and installs it beside the
// running program; gives the new program's path. Call while holding the update lock.
Result<fs::path> download_and_install(App& app, const UpdatePaths& paths, const update::Release& release) {
    const auto& st = app.update_settings;
    auto package = paths.downloads / ("kelpford-" + release.version + "-" + std::to_string(::getpid()) + ".tar.gz");
    auto hash = update::download_package(update_client(), release.url, package,
                                         {st.low_speed_bytes_per_second, st.low_speed_time, st.download_total});
    if (!hash) return hash.failure();
    // From here on the package is read through one handle: what is checked is what is
    // unpacked, and it must be what was received.
    update::PackageFile file(package);
    ::unlink(package.c_str());
    if (!file.ok() || file.blake2b512() != *hash) return fail("the package changed after it was received");
    auto verified = update::verify_release(app.context->update_pubkey(), release.signature, file.blake2b512(),
                                           release.version);
    if (!verified) return verified.failure();
    return update::install_package(file, paths.root, release.version, {st.max_unpacked_bytes, st.max_entries});
}
}  // namespace

void check_for_updates(App& app, bool manual) {
    std::lock_guard lk(check_lock());
    auto paths = update_paths(app);
    if (app.context->update_endpoints().empty() || !paths) return;  // no updater can be made: quietly
    auto release = newer_release(app, *paths, manual);
    if (!release) return;
    // Never while the person looks at the window, a job runs or notes record.
    if (!manual && (main_window_visible(app) || busy(app))) return;
    tell(app, manual, kUpdatingTitle, updating_body(release->version));
    auto failed = [&] { tell(app, manual, kUpdateFailedTitle, kUpdateFailedBody); };
    if (!ensure_private_dir(paths->downloads) || !ensure_private_dir(paths->root)) return failed();
    update::UpdateLock lock(paths->lock);
    if (!lock.held()) return failed();  // another program is updating this folder
    update::clean_update_folders(paths->downloads, paths->root, running_version_dir(app));
    // The installed version may have changed while another program held the lock.
    if (auto installed = update::installed_version(paths->root);
        installed && update::compare_semver(release->semver, *installed) <= 0)
        return;
    const auto previous = update::installed_version_name(paths->root);
    auto exe = download_and_install(app, *paths, *release);
    if (!exe) {
        std::fprintf(stderr, "Kelpford: the update was not installed: %s\n", exe.error().c_str());
        return failed();
    }
    const HandOver handed = hand_over_to_new_version(app, *paths, *exe, previous, release->version);
    if (handed == HandOver::Failed) {
        // The person must know: the new version is there but could not start, so this one
        // stays (also after an automatic check).
        show_notification(app, kUpdateFailedTitle, kUpdateFailedBody);
        return;
    }
    if (handed == HandOver::Done) point_launchers_at(app, exe->string());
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
            update::clean_update_folders(paths->downloads, paths->root, running_version_dir(app));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void start_update_loop(App& app) {
    app.check_for_updates = [&app](bool manual) {
        app.services.runtime->spawn([&app, manual] { check_for_updates(app, manual); });
    };
    // Entries written by an older program name its own path; from now on they name the
    // newest installed program.
    if (auto* sw = dynamic_cast<platform::XdgAutostart*>(app.services.autostart.get());
        sw && !app.launcher_path.empty())
        sw->point_at(app.launcher_path);
    app.services.runtime->spawn([&app] {
        tidy_update_folders(app);
        auto& clock = app.services.runtime->clock();
        if (clock.wait_for(kFirstCheck) == WaitResult::Stopped) return;
        for (;;) {
            check_for_updates(app, false);
            if (clock.wait_for(kBetweenChecks) == WaitResult::Stopped) return;
        }
    });
}

}  // namespace kf::shell
