// When to look for a new release, when to install it and what to tell the person.
#include <QApplication>
#include <QProcess>

#include <atomic>
#include <mutex>

#include "common/known_folders.h"
#include "main/app_context.h"
#include "main/helpers.h"
#include "main/shell_parts.h"
#include "main/single_instance.h"
#include "main/updater.h"

namespace kf::shell {

namespace {
// The loop in start_update_loop waits kFirstCheck once, then kBetweenChecks after every automatic
// check. Both waits are on the runtime's clock, so stopping the clock ends either wait.
constexpr auto kFirstCheck = std::chrono::seconds(20);
constexpr auto kBetweenChecks = std::chrono::seconds(7200);

// One check at a time: a second request waits for the first and then looks again.
std::mutex& check_lock() {
    static std::mutex m;
    return m;
}

HttpClient& update_client() {
    static HttpClient c(HttpClient::Options{"Kelpford/1.2.0", std::chrono::milliseconds(60'000)});
    return c;
}

// An unset seam counts as not visible. When it is set, it is read on the main thread, so automatic
// installs follow the window's real state.
bool main_window_visible(App& app) {
    if (!app.main_window_visible) return false;
    return app.services.runtime->call_on_main([&app] { return app.main_window_visible(); });
}
}  // namespace

void check_for_updates(App& app, bool manual) {
    std::lock_guard lk(check_lock());
    auto notify = [&](const std::string& title, const std::string& body) {
        if (manual) show_notification(app, title, body);
    };
    auto endpoints = app.context->update_endpoints();
    auto root = local_app_dir();
    if (endpoints.empty() || !root) return;  // no updater can be made: quietly
    // Only the first endpoint is asked. A transport failure or any status other than 200 leaves
    // `check` at its default Error outcome.
    auto reply = update_client().get(endpoints.front());
    update::CheckResult check;
    if (reply.transport_ok() && reply.status == 200)
        check = update::read_manifest(reply.body, app.context->identity.version, update::platform_key());
    if (check.outcome == update::CheckOutcome::Error) {
        notify("Couldn't check for updates", "Check your internet connection and try again.");
        return;
    }
    if (check.outcome == update::CheckOutcome::UpToDate) {
        notify("You're up to date", "Kelpford " + format_semver(app.context->identity.version) + " is the latest version.");
        return;
    }
    const update::Release& release = *check.release;
    // Manual checks install at once. Automatic ones return when the program is in use and look
    // again at the next timed check.
    if (!manual) {
        // Never while the person looks at the window, a job runs or notes record.
        if (main_window_visible(app)) return;
        // An unset may_install_update_now counts as allowed.
        if (app.may_install_update_now && !app.services.runtime->call_on_main([&app] { return app.may_install_update_now(); }))
            return;
    }
    notify("Updating Kelpford", "Installing version " + release.version + "\u2026");
    auto failed = [&] { notify("Update failed", "Couldn't install the update. It will try again later."); };
    auto dir = *root / "updates";
    if (!ensure_private_dir(dir)) return failed();
    // The process id keeps programs that share this folder from writing one file; for example,
    // version 1.3.0 in process 4242 writes kelpford-1.3.0-4242.tar.gz.
    auto package = dir / ("kelpford-" + release.version + "-" + std::to_string(::getpid()) + ".tar.gz");
    std::string why;
    auto hash = update::download_package(update_client(), release.url, package, &why);
    if (!hash) return failed();
    // A failed verification leaves `exe` empty, so the package is still removed before the failure
    // is reported.
    bool verified = update::verify_release(app.context->update_pubkey(), release.signature, *hash, release.version, &why);
    std::optional<std::filesystem::path> exe;
    if (verified) exe = update::install_package(package, app.update_root ? std::filesystem::path(*app.update_root) : *root / "versions",
                                                release.version, &why);
    ::unlink(package.c_str());
    if (!exe) return failed();
    // The lock must be free before the new program starts, or it would take itself for a second start.
    std::string program = exe->string();
    // `program` is copied into the task because `exe` may be gone when the task runs on the main
    // thread; `app` must outlive it.
    app.services.runtime->post_to_main([&app, program] {
        if (app.restart_into) {
            app.restart_into(program);
            return;
        }
        if (app.single_instance) app.single_instance->release();
        QStringList args;
        if (app.hidden) args << QStringLiteral("--hidden");
        QProcess::startDetached(QString::fromStdString(program), args);
        // std::_Exit runs no destructors and flushes no streams, so buffered output is flushed
        // first.
        std::fflush(nullptr);
        std::_Exit(0);
    });
}

void start_update_loop(App& app) {
    app.check_for_updates = [&app](bool manual) {
        // Each request runs on its own spawned task; overlapping requests queue on check_lock.
        app.services.runtime->spawn([&app, manual] { check_for_updates(app, manual); });
    };
    app.services.runtime->spawn([&app] {
        auto& clock = app.services.runtime->clock();
        if (clock.wait_for(kFirstCheck) == WaitResult::Stopped) return;
        for (;;) {
            check_for_updates(app, false);
            if (clock.wait_for(kBetweenChecks) == WaitResult::Stopped) return;
        }
    });
}

}  // namespace kf::shell
