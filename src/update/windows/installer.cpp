/*
 * Fetches a Windows installer, holds it so it cannot be changed, checks it against the release
 * key, and starts it while this program exits. update_and_exit reads the feed and hands an offered
 * release to install_release_and_exit, which downloads it, reopens it as a HeldInstaller, compares
 * the two hashes, verifies the signature and then asks the hooks whether to install. The signature
 * is checked against the hash read through the held handle, so the checked bytes are the ones the
 * installer is started from.
 */
#include "update/windows/installer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/utf8_path.h"
#include "platform/windows/command_line.h"
#include "update/apply.h"
#include "update/sentences.h"
#include "update/signature.h"

namespace kf::update {

namespace fs = std::filesystem;

std::vector<std::wstring> installer_arguments() { return {L"/P", L"/R"}; }

fs::path installer_download(const fs::path& downloads, const std::string& version) {
    // The process id keeps two running programs from colliding on one name, since the download
    // creates the file new and fails if it exists.
    return downloads / ("kelpford-" + version + "-" + std::to_string(::GetCurrentProcessId()) + "-setup.exe");
}

bool is_installer_download(const fs::path& file) {
    const std::wstring name = file.filename().wstring();
    // Matches any version and process id, so installers left by earlier runs are found by their
    // prefix and suffix alone.
    return name.starts_with(L"kelpford-") && name.ends_with(L"-setup.exe");
}

HeldInstaller::HeldInstaller(const fs::path& path) : path_(path) {
    // Read sharing only: the installer can still be started, but nobody can change, rename or
    // delete the file while it is held.
    file_.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    // Any early return here leaves blake2b512_ without the file's hash.
    if (!file_.valid()) return;
    Blake2b512 hash;
    std::uint64_t total = 0;
    char buf[1 << 16];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file_.get(), buf, sizeof buf, &n, nullptr)) return;
        if (n == 0) break;
        total += n;
        // A file over the package limit is read no further and gets no hash.
        if (total > kMaxPackageBytes) return;
        hash.update(buf, n);
    }
    blake2b512_ = hash.final_bytes();
}

// On success this never returns: the process ends once the installer is started.
Failure start_installer_and_exit(const HeldInstaller& installer) {
    if (!installer.ok()) return fail(kInstallerNotHeld);
    const std::wstring program = installer.path().wstring();
    std::wstring line = platform::win::command_line(program, installer_arguments());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may modify the command line, so it gets the writable buffer; FALSE keeps this
    // process's handles, the held file among them, from being inherited.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return fail(installer_not_started(win::error_text(::GetLastError())));
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // The installer replaces this program's files: it must not be running any more.
    std::fflush(nullptr);
    // _Exit runs no destructors or exit handlers, so output buffers are flushed by hand just
    // before.
    std::_Exit(0);
}

namespace {
// A fresh download of `release`, held and checked against the release key.
Result<std::unique_ptr<HeldInstaller>> checked_installer(const HttpClient& client, const std::string& pubkey,
                                                         const DownloadLimits& limits, const Release& release,
                                                         const fs::path& dest) {
    auto hash = download_package(client, release.url, dest, limits);
    if (!hash) return hash.failure();
    auto held = std::make_unique<HeldInstaller>(dest);
    if (!held->ok()) return fail(kCannotOpenInstaller);
    // A difference means the file changed between the end of the download and the moment it was
    // held.
    if (held->blake2b512() != *hash) return fail(kInstallerChangedAfterReceived);
    auto verified = verify_release(pubkey, release.signature, held->blake2b512(), release.version);
    if (!verified) return verified.failure();
    return held;
}
}  // namespace

InstallReport install_release_and_exit(const HttpClient& client, const InstallRequest& request,
                                       const InstallHooks& hooks) {
    const Release& release = request.release;
    InstallReport report;
    std::error_code ec;
    // A failure here is not reported itself; it surfaces when the download cannot create its file.
    fs::create_directories(request.places.downloads, ec);
    const fs::path dest = installer_download(request.places.downloads, release.version);
    {
        auto held = checked_installer(client, request.pubkey, request.download, release, dest);
        // may_install is asked only after the installer passed every check.
        if (held && !hooks.may_install()) {
            // Not now: a later check fetches it afresh.
            report.outcome = InstallOutcome::Skipped;
        } else {
            // The report gets a reason here only when the installer could not be started or a
            // check failed.
            report.why = held ? start_installer_and_exit(**held).sentence : held.error();
        }
    }  // the file is closed before it is removed
    ::DeleteFileW(dest.c_str());
    return report;
}

UpdateReport update_and_exit(const HttpClient& client, const UpdaterSettings& settings, const SemVer& running) {
    UpdateReport report;
    auto reply = client.get(settings.endpoint);
    CheckResult check;
    // No installed version is passed, so only the running version decides whether a release is
    // newer.
    if (reply.transport_ok() && reply.status == 200) check = read_manifest(reply.body, running, platform_key());
    if (check.outcome == CheckOutcome::Error) {
        report.outcome = UpdateOutcome::CheckFailed;
        report.why = kFeedUnreadable;
        return report;
    }
    if (check.outcome == CheckOutcome::UpToDate) {
        report.outcome = UpdateOutcome::UpToDate;
        return report;
    }
    report.version = check.release->version;
    InstallRequest request;
    request.release = *check.release;
    request.pubkey = settings.pubkey;
    request.places.downloads = settings.downloads;
    request.download = settings.limits;
    InstallHooks hooks;
    // Installs whenever a checked installer is at hand.
    hooks.may_install = [] { return true; };
    report.why = install_release_and_exit(client, request, hooks).why;
    return report;
}

}  // namespace kf::update
