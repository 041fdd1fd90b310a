// The updater on Windows, through its whole way: the feed and the package from the loopback
// service, the check against a key made for this build, and the start of a stand-in installer
// (which records its arguments and starts a stand-in program when asked to).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/utf8_path.h"
#include "common/windows/win32.h"
#include "fake_service/fake_service.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wine.h"
#include "update/apply.h"
#include "update/install.h"
#include "update/launch.h"
#include "update/release.h"
#include "update/version.h"
#include "support/temp_dir.h"

namespace kf::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path signed_dir() { return test::program_dir() / L"update_windows"; }

std::string fixture(const std::string& name) {
    auto text = read_file(signed_dir() / name);
    EXPECT_TRUE(text.ok()) << name << ": " << text.error();
    return text.ok() ? *text : std::string();
}

// The file's text once it is there (the stand-ins write theirs whole), or nothing within the limit.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto text = read_file(path); text.ok()) return *text;
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

struct UpdaterRun {
    DWORD exit_code = 0xFFFFFFFF;
    std::string told;  // what the person would be told: title, body and the log's reason
};

class WindowsUpdater : public ::testing::Test {
protected:
    void SetUp() override {
        ::SetEnvironmentVariableW(L"KF_INSTALLER_RECORD", installer_record().c_str());
        ::SetEnvironmentVariableW(L"KF_PROGRAM_RECORD", program_record().c_str());
    }

    fs::path installer_record() const { return dir.path / "installer-args.txt"; }
    fs::path program_record() const { return dir.path / "program-args.txt"; }
    fs::path downloads() const { return dir.path / "downloads"; }

    // The feed names `version` for this computer, with `package` and its `signature` at /pkg.
    void offer(const std::string& version, const std::string& package, const std::string& signature) {
        svc.reply_json("GET", "/desktop/latest.json", 200,
                       R"({"version":")" + version + R"(","platforms":{"windows-x86_64":{"url":")" + svc.base_url() +
                           R"(/pkg","signature":")" + base64_encode(signature) + R"("}}})");
        svc.reply("GET", "/pkg", ScriptedReply{200, package, "application/octet-stream"});
    }

    UpdaterRun run_updater() {
        const fs::path driver = test::program_dir() / L"kf_update_win_driver.exe";
        const fs::path told = dir.path / "told.txt";
        std::wstring line = platform::win::command_line(
            driver.wstring(), {win_text(svc.base_url() + "/desktop/latest.json"), win_text(fixture("release.pub.b64")),
                               downloads().wstring(), told.wstring()});
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        UpdaterRun run;
        if (!::CreateProcessW(driver.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "the updater could not be started";
            return run;
        }
        EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 180'000), WAIT_OBJECT_0) << "the updater did not end";
        ::GetExitCodeProcess(pi.hProcess, &run.exit_code);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        if (auto text = read_file(told); text.ok()) run.told = *text;
        return run;
    }

    static std::wstring win_text(const std::string& s) { return path_from_utf8(s).wstring(); }

    bool downloads_empty() const {
        std::error_code ec;
        return !fs::exists(downloads(), ec) || fs::is_empty(downloads(), ec);
    }

    TempDir dir{"kf-winupdate"};
    FakeService svc;
};

TEST_F(WindowsUpdater, GoodPackageStartsTheInstallerPassivelyAskingForARestartAndEndsWithZero) {
    offer("9.0.0", fixture("installer.exe"), fixture("installer.exe.minisig"));
    const UpdaterRun run = run_updater();
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.told, "") << "the updater ends before it tells anything";
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u);
    // Passive install mode, then the request to start the program again, and nothing else.
    EXPECT_EQ(wait_for_file(installer_record()), std::optional<std::string>("/P\n/R\n"));
    // The stand-in installer honoured the request: the program was started again.
    EXPECT_EQ(wait_for_file(program_record()), std::optional<std::string>("--program\n"));
}

struct RefusedPackage {
    const char* name;
    const char* offered_version;
    const char* package;    // fixture served as the package
    const char* signature;  // fixture served as its signature
    const char* why;        // the start of the log's reason
};

void PrintTo(const RefusedPackage& c, std::ostream* os) { *os << c.name; }

class WindowsUpdaterRefuses : public WindowsUpdater, public ::testing::WithParamInterface<RefusedPackage> {};

TEST_P(WindowsUpdaterRefuses, StartsNothingAndSaysTheUpdateFailed) {
    const RefusedPackage& c = GetParam();
    offer(c.offered_version, fixture(c.package), fixture(c.signature));
    const UpdaterRun run = run_updater();
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.told.rfind(
                  std::string("Update failed\nCouldn't install the update. It will try again later.\n") + c.why, 0),
              0u)
        << run.told;
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u);
    // Had anything been started, the updater would have ended with 0 right after the start.
    EXPECT_FALSE(fs::exists(installer_record()));
    EXPECT_TRUE(downloads_empty()) << "a refused package is not kept";
}

INSTANTIATE_TEST_SUITE_P(Packages, WindowsUpdaterRefuses,
                         ::testing::Values(
                             // Other bytes than the ones signed.
                             RefusedPackage{"OtherBytes", "9.0.0", "not-a-program.exe", "installer.exe.minisig",
                                            "the package's signature does not verify"},
                             // A good signature of another release: an old signed installer cannot pass as new.
                             RefusedPackage{"SignedForAnotherVersion", "9.1.0", "installer.exe",
                                            "installer.exe.minisig", "the signed comment does not name version 9.1.0"},
                             // Checked, but no program Windows can start: the updater must not end as if it had.
                             RefusedPackage{"InstallerCannotStart", "9.0.0", "not-a-program.exe",
                                            "not-a-program.exe.minisig", "the installer could not be started"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shell's one entry for installing, as the program calls it once the feed named a newer
// release: when the moment has passed by the time the installer is checked (the window was
// opened, a job started), nothing is started, nothing stays behind and this program goes on.
TEST_F(WindowsUpdater, TheInstallEntryStartsNothingWhenTheMomentHasPassed) {
    offer("9.0.0", fixture("installer.exe"), fixture("installer.exe.minisig"));
    HttpClient client(HttpClient::Options{"Kelpford/test", std::chrono::milliseconds(60'000)});
    auto reply = client.get(svc.base_url() + "/desktop/latest.json");
    const update::CheckResult check = update::read_manifest(reply.body, update::running_version(),
                                                            update::platform_key());
    ASSERT_TRUE(check.release.has_value());
    update::InstallRequest request;
    request.release = *check.release;
    request.pubkey = fixture("release.pub.b64");
    request.places.downloads = downloads();
    int asked = 0;
    update::InstallHooks hooks;
    hooks.may_install = [&asked] {
        ++asked;
        return false;
    };
    const update::InstallReport report = update::install_release_and_exit(client, request, hooks);
    EXPECT_EQ(report.outcome, update::InstallOutcome::Skipped);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(svc.requests_to("/pkg").size(), 1u);
    EXPECT_FALSE(fs::exists(installer_record()));
    EXPECT_TRUE(downloads_empty());
}

// The names in the downloads folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(path_to_utf8(it->path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// The installer still runs when the updater ends, so its file stays behind. The next start
// removes it and every other installer that nothing holds any more, and nothing else.
TEST_F(WindowsUpdater, TheNextStartRemovesInstallersNothingHoldsAnyMore) {
    offer("9.0.0", fixture("installer.exe"), fixture("installer.exe.minisig"));
    ASSERT_EQ(run_updater().exit_code, 0u);
    ASSERT_TRUE(wait_for_file(program_record()).has_value()) << "the installer never started the program";
    const std::vector<std::string> started = names_in(downloads());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].starts_with("kelpford-9.0.0-") && started[0].ends_with("-setup.exe")) << started[0];

    for (const char* name : {"kelpford-8.9.0-12-setup.exe", "kelpford-9.0.0.tar.gz", "notes.txt"})
        ASSERT_TRUE(atomic_write_file(downloads() / name, "x", 0600).ok()) << name;
    // An installer that still runs: its file cannot be deleted while it is open so.
    const fs::path running = downloads() / "kelpford-9.0.1-13-setup.exe";
    win::Handle held(
        ::CreateFileW(running.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(held.valid());

    const update::UpdatePlaces places{downloads(), dir.path / "versions", dir.path / "update.lock"};
    const std::vector<std::string> want_held{"kelpford-9.0.0.tar.gz", "kelpford-9.0.1-13-setup.exe", "notes.txt"};
    // The stand-in installer may still be ending, holding its own file for a moment.
    const auto end = std::chrono::steady_clock::now() + 120s;
    std::vector<std::string> left;
    do {
        EXPECT_TRUE(update::tidy_update_folders(places, std::nullopt).empty());
        left = names_in(downloads());
        if (left == want_held) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_EQ(left, want_held);

    held.reset();
    EXPECT_TRUE(update::tidy_update_folders(places, std::nullopt).empty());
    EXPECT_EQ(names_in(downloads()), (std::vector<std::string>{"kelpford-9.0.0.tar.gz", "notes.txt"}));
}

// The installer replaces the program where it is installed, so a start never looks for a newer
// version in a versions folder: one laid out there as on Linux is neither started nor removed.
TEST_F(WindowsUpdater, AStartRunsTheProgramItselfAndLeavesAVersionsFolderAlone) {
    const fs::path root = dir.path / "versions";
    const fs::path newer = root / "9.0.0" / "kelpford.exe";
    fs::create_directories(newer.parent_path());
    fs::copy_file(signed_dir() / "installer.exe", newer);
    ASSERT_TRUE(atomic_write_file(root / "current", "9.0.0", 0600).ok());

    const update::SemVer running = update::running_version();
    const update::Launch launch = update::start_installed_version({root,
                                                                   dir.path / "update.lock",
                                                                   running,
                                                                   dir.path / "kelpford.exe",
                                                                   {"/R"},
                                                                   {{"KELPFORD_HANDED_OVER", "1"}},
                                                                   60s});
    EXPECT_FALSE(launch.started);
    EXPECT_TRUE(launch.failed.empty());
    EXPECT_FALSE(update::installed_version(root).has_value());
    EXPECT_FALSE(update::installed_launcher(root, running).has_value());
    EXPECT_FALSE(update::handover_target(root, running, dir.path / "kelpford.exe").has_value());
    EXPECT_TRUE(
        update::tidy_update_folders({downloads(), root, root.parent_path() / "update.lock"}, std::nullopt).empty());
    // Started, the stand-in would have recorded its arguments before the start returned.
    EXPECT_FALSE(fs::exists(installer_record()));
    EXPECT_TRUE(fs::exists(newer));
}

// The running version and versions before it, each made from the running one so the test
// holds when the version moves on: its own pre-release, and one step back in each part.
std::vector<std::string> running_and_older_versions() {
    const update::SemVer running = update::running_version();
    std::vector<std::string> out{update::format_semver(running)};
    update::SemVer pre = running;
    pre.pre = "rc.1";
    out.push_back(update::format_semver(pre));
    if (running.patch > 0) {
        update::SemVer v = running;
        --v.patch;
        out.push_back(update::format_semver(v));
    }
    if (running.minor > 0) {
        update::SemVer v = running;
        --v.minor;
        v.patch = 9;
        out.push_back(update::format_semver(v));
    }
    if (running.major > 0) {
        update::SemVer v = running;
        --v.major;
        v.minor = 9;
        v.patch = 0;
        out.push_back(update::format_semver(v));
    }
    return out;
}

TEST_F(WindowsUpdater, NeverGoesBackToTheRunningOrAnOlderVersion) {
    const std::string running = update::format_semver(update::running_version());
    for (const std::string& version : running_and_older_versions()) {
        SCOPED_TRACE(version);
        svc.clear_requests();
        offer(version, fixture("installer.exe"), fixture("installer.exe.minisig"));
        const UpdaterRun run = run_updater();
        EXPECT_EQ(run.exit_code, 3u);
        EXPECT_EQ(run.told, "You're up to date\nKelpford " + running + " is the latest version.\n");
        EXPECT_TRUE(svc.requests_to("/pkg").empty());
        EXPECT_FALSE(fs::exists(installer_record()));
    }
}

}  // namespace
}  // namespace kf::testing
