// Installing on Linux: the checked package is unpacked into the versions folder beside the
// running program, which hands over to the new version and ends once it is fully up.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/known_folders.h"
#include "platform/program.h"
#include "update/apply.h"
#include "update/handover.h"
#include "update/sentences.h"
#include "update/signature.h"

namespace kf::update {

namespace fs = std::filesystem;

namespace {
enum class HandOver { Done, Failed, Superseded };

// Hands the program over to the freshly installed one: the lock is given up and the new
// program started, and only once it says it is fully up is it done: `current` then names
// it. A program that ends, crashes or hangs before that has failed: it is stopped, never
// started again, and this program takes the lock back. When it ended cleanly because
// another program (a link, a login: started meanwhile from the launcher) took the lock,
// that one runs on and this program gives way; the new version was never tried, so it is
// removed and fetched afresh by a later check.
HandOver hand_over_to_new_version(const InstallRequest& req, const InstallHooks& hooks, const fs::path& program,
                                  const std::string& version) {
    const UpdatePlaces& paths = req.places;
    StartRequest request{program, hooks.restart_arguments(), req.env, req.takeover_wait};
    hooks.release_instance();
    const auto outcome = start_and_wait_until_up(request);
    if (outcome == StartOutcome::Up) {
        if (!switch_current(paths.root, version))
            std::fprintf(stderr, "Kelpford: version %s is up but could not be made the installed one\n",
                         version.c_str());
        return HandOver::Done;
    }
    std::error_code ec;
    if (outcome == StartOutcome::HandedOn) {
        if (hooks.another_program_holds_instance()) {
            fs::remove_all(paths.root / version, ec);
            return HandOver::Superseded;
        }
    }
    record_failed_version(paths.root, version);
    fs::remove_all(paths.root / version, ec);
    hooks.reclaim_instance();
    const char* how = outcome == StartOutcome::TimedOut        ? "was not up in time"
                      : outcome == StartOutcome::CouldNotStart ? "could not be started"
                                                               : "ended before it was up";
    std::fprintf(stderr, "Kelpford: version %s %s; it will not be started again\n", version.c_str(), how);
    return HandOver::Failed;
}

// The package of `release`, checked against the built-in key and held open: a package kept
// from an earlier check when it still checks out, else a fresh download. The checked
// package stays under its kept name until it is installed. Call while holding the update
// lock.
Result<std::unique_ptr<PackageFile>> checked_package(const HttpClient& client, const InstallRequest& req) {
    const UpdatePlaces& paths = req.places;
    const Release& release = req.release;
    const auto kept = kept_package_path(paths.downloads, release.version);
    auto check = [&](const fs::path& path) -> Result<std::unique_ptr<PackageFile>> {
        // From here on the package is read through one handle: what is checked is what is
        // unpacked.
        auto file = std::make_unique<PackageFile>(path);
        if (!file->ok()) return fail(kCannotOpenPackage);
        auto verified = verify_release(req.pubkey, release.signature, file->blake2b512(), release.version);
        if (!verified) return verified.failure();
        return file;
    };
    if (auto earlier = check(kept)) return earlier;
    std::error_code ec;
    fs::remove(kept, ec);
    auto package = paths.downloads /
                   ("kelpford-" + release.version + "-" + std::to_string(platform::current_process_id()) + ".tar.gz");
    auto hash = download_package(client, release.url, package, req.download);
    if (!hash) return hash.failure();
    auto file = check(package);
    if (file && (*file)->blake2b512() != *hash) file = fail(kPackageChangedAfterReceived);
    if (!file || (fs::rename(package, kept, ec), ec)) fs::remove(package, ec);
    return file;
}
}  // namespace

InstallReport install_release_and_exit(const HttpClient& client, const InstallRequest& request,
                                       const InstallHooks& hooks) {
    const UpdatePlaces& paths = request.places;
    const Release& release = request.release;
    auto failed = [](const std::string& why) { return InstallReport{InstallOutcome::Failed, why}; };
    auto skipped = [] { return InstallReport{InstallOutcome::Skipped, ""}; };
    if (!ensure_private_dir(paths.downloads) || !ensure_private_dir(paths.root))
        return failed("cannot create the update folders");
    UpdateLock lock(paths.lock);
    // Another check, of this program or another, is installing: that one tells its outcome.
    if (!lock.held()) return skipped();
    clean_update_folders(paths.downloads, paths.root, request.running_dir);
    // The installed version may have changed while another program held the lock.
    if (auto installed = installed_version(paths.root); installed && compare_semver(release.semver, *installed) <= 0)
        return skipped();
    auto package = checked_package(client, request);
    if (!package) return failed(package.error());
    // The window may have been opened, a job or notes started while the package came: it
    // stays, checked, for the next quiet check.
    if (!hooks.may_install()) return skipped();
    auto exe = install_package(**package, paths.root, release.version, request.unpack, false);
    std::error_code ec;
    fs::remove(kept_package_path(paths.downloads, release.version), ec);
    if (!exe) return failed(exe.error());
    if (hand_over_to_new_version(request, hooks, *exe, release.version) == HandOver::Failed)
        return InstallReport{InstallOutcome::NotUp, "version " + release.version + " did not come up"};
    std::fflush(nullptr);
    std::_Exit(0);
}

std::vector<std::string> tidy_update_folders(const UpdatePlaces& paths, const std::optional<fs::path>& running_dir) {
    std::error_code ec;
    if (!fs::exists(paths.lock.parent_path(), ec)) return {};  // nothing was ever installed here
    // The program this one replaced may still hold the lock for a moment while it ends.
    for (int i = 0; i < 50; ++i) {
        UpdateLock lock(paths.lock);
        if (lock.held()) {
            // A version an update installed but never saw come up (the updating program was
            // stopped during the hand-over) is not started again; this is the one that came up.
            auto unfinished = unfinished_versions(paths.root);
            for (const auto& version : unfinished) {
                record_failed_version(paths.root, version);
                std::fprintf(stderr, "Kelpford: version %s never came up; it will not be started again\n",
                             version.c_str());
            }
            clean_update_folders(paths.downloads, paths.root, running_dir);
            return unfinished;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

}  // namespace kf::update
