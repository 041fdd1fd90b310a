// The system, update and app actions through run_action, with fake Windows programs on PATH
// printing recorded outputs.
#include "actions/catalogue.h"
#include "actions/system_actions.h"

#include <gtest/gtest.h>

#include "actions/sentences.h"
#include "support/fake_programs.h"
#include "support/files.h"

namespace kf::actions {
namespace {

using testing::FakePrograms;
using testing::read_fixture;

// The system the update check names ("Linux", "Windows") and the system's text for a program
// that is not there.
const std::string kSystem(kSystemName);
const std::string kNoSuchProgram = testing::no_such_program_text();

ActionResult run(const std::string& id, const json& args = json::object()) {
    return run_action(id, args, {}, platform::Services{});
}

const std::vector<std::string> kPowerShellOptions = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                     "-Command"};

TEST(UpdatesCheckRun, ReadsBothProgramsInOrder) {
    FakePrograms fakes;
    fakes.add("powershell.exe", {{"\xEF\xBB\xBF" + read_fixture("actions/windows_update_two.json"), 0}});
    fakes.add("winget.exe", {{read_fixture("actions/winget_upgrade_second_table.txt"), 0}});
    auto r = run("updates.check", json::array({"ignored"}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message, "2 " + kSystem + " updates waiting; 3 app updates available.");
    EXPECT_EQ(r.value().data["windows"]["windows"].size(), 2u);

    auto ps = fakes.args("powershell.exe");
    ASSERT_EQ(ps.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(ps.begin(), ps.begin() + 5), kPowerShellOptions);
    EXPECT_EQ(ps[5], std::string(kPowerShellPrelude) + std::string(kWindowsUpdateScript));
    EXPECT_EQ(fakes.args("winget.exe"),
              (std::vector<std::string>{"upgrade", "--accept-source-agreements", "--disable-interactivity"}));
}

TEST(UpdatesCheckRun, NeverFailsWhenNothingCanRun) {
    FakePrograms none;
    none.hide("powershell.exe");
    ASSERT_FALSE(platform::find_program("winget.exe").has_value());
    auto r = run("updates.check");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message, "Could not check for " + kSystem + " updates; could not check for app updates.");
    EXPECT_EQ(r.value().data["windows"], (json{{"windows_error", "Windows Update did not answer"}}));
    EXPECT_EQ(r.value().data["apps"], "winget is not available on this computer");
}

TEST(UpdatesCheckRun, MissingPowerShellStillListsTheApps) {
    FakePrograms fakes;
    fakes.hide("powershell.exe");
    fakes.add("winget.exe", {{read_fixture("actions/winget_upgrade_one.txt"), 0}});
    auto r = run("updates.check");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message, "Could not check for " + kSystem + " updates; 1 app update available.");
}

TEST(AppsRun, UpdateRunsTheEightArguments) {
    FakePrograms fakes;
    fakes.add("winget.exe", {{read_fixture("actions/winget_install_firefox.txt"), 0}});
    auto r = run("apps.update", json{{"package", "Mozilla.Firefox"}, {"extra", 1}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message, "Updated Firefox.");
    EXPECT_EQ(r.value().data, (json{{"package", "Mozilla.Firefox"}}));
    EXPECT_TRUE(r.value().details.ends_with("Successfully installed")) << r.value().details;
    EXPECT_EQ(fakes.args("winget.exe"),
              (std::vector<std::string>{"upgrade", "--id", "Mozilla.Firefox", "--exact", "--silent",
                                        "--accept-package-agreements", "--accept-source-agreements",
                                        "--disable-interactivity"}));
}

TEST(AppsRun, InstallFailureQuotesTheCode) {
    FakePrograms fakes;
    fakes.add("winget.exe", {{read_fixture("actions/winget_install_failed.txt"), 2}});
    auto r = run("apps.install", json{{"package", "Zoom.Zoom"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Could not install Zoom (winget code 2). ", 0), 0u) << r.error();
    EXPECT_TRUE(r.error().ends_with("Installer failed with exit code: 1603")) << r.error();
    EXPECT_EQ(fakes.args("winget.exe")[0], "install");
}

TEST(AppsRun, RefusalsRunNothing) {
    FakePrograms fakes;
    fakes.add("winget.exe", {{"should not run", 0}});
    struct Case {
        const char* id;
        json args;
        std::string error;
    } cases[] = {
        {"apps.install", json{{"package", "mozilla.firefox"}},
         "\"mozilla.firefox\" is not on this computer's list of approved apps."},
        {"apps.update", json{{"package", "Evil.App; rm -rf /"}},
         "\"Evil.App; rm -rf /\" is not on this computer's list of approved apps."},
        {"apps.install", json{{"package", ""}}, "\"\" is not on this computer's list of approved apps."},
        {"apps.install", json{{"package", 1}}, "package is missing"},
        {"apps.update", json::object(), "package is missing"},
        {"apps.update", json("Mozilla.Firefox"), "package is missing"},
    };
    for (const auto& c : cases) {
        auto r = run(c.id, c.args);
        ASSERT_FALSE(r.ok()) << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(fakes.ran("winget.exe"));
}

TEST(AppsRun, MissingPackageManager) {
    ASSERT_FALSE(platform::find_program("winget.exe").has_value());
    auto r = run("apps.install", json{{"package", "VideoLAN.VLC"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "winget (the Windows app installer) is not available on this computer.");
}

// A missing package manager is told by the kind of the runner's failure, not by its words:
// the same failure reworded still means winget is missing, and the runner's very words with
// another kind are passed on as they are.
TEST(AppsRun, MissingPackageManagerIsToldByTheKindNotTheWords) {
    ASSERT_FALSE(platform::find_program("winget.exe").has_value());
    const ProgramResult missing = run_program("winget.exe", {"install"}, {}, 10);
    ASSERT_FALSE(missing.ok());
    ASSERT_EQ(missing.kind(), FailKind::CouldNotStart);
    const ApprovedApp& vlc = *find_approved_app("VideoLAN.VLC");
    const ProgramResult reworded = fail(missing.kind(), "There is no winget.exe here.");
    EXPECT_EQ(app_result_from(true, vlc, reworded).error(), kWingetMissing);
    const ProgramResult same_words_other_kind = fail(missing.error());
    EXPECT_EQ(app_result_from(true, vlc, same_words_other_kind).error(), missing.error());
}

TEST(SystemInfoRun, WindowsProviderReadsTheScript) {
    FakePrograms fakes;
    fakes.add("powershell.exe", {{"\xEF\xBB\xBF" + read_fixture("actions/system_info.json"), 0}});
    auto r = system_info_windows();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message,
              "Microsoft Windows 11 Pro, 15.9 GB memory (7.2 GB free), C: 120.3 GB free of 475.7 GB, "
              "D: 16 GB free of 931.5 GB; on for 51 hours.");
    EXPECT_EQ(r.value().data["computer"], "FRONT-DESK");
    auto ps = fakes.args("powershell.exe");
    ASSERT_EQ(ps.size(), 6u);
    EXPECT_EQ(ps[5], std::string(kPowerShellPrelude) + std::string(kSystemScript));
}

TEST(SystemInfoRun, WindowsProviderFailures) {
    struct Case {
        std::string out, err;
        int code;
        std::string error;
    } cases[] = {
        {"", "Get-CimInstance : Access denied\r\n", 1,
         "Could not read the computer's details. Get-CimInstance : Access denied"},
        {"{}", "", 1, "Could not read the computer's details. "},
        {"not json", "", 0, "Could not read the computer's details."},
    };
    for (const auto& c : cases) {
        FakePrograms fakes;
        fakes.add("powershell.exe", {{c.out, c.code, c.err}});
        auto r = system_info_windows();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    FakePrograms none;
    none.hide("powershell.exe");
    auto missing = system_info_windows();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Could not start powershell.exe: " + kNoSuchProgram);
}

TEST(SystemInfoRun, LinuxProviderDescribesThisComputer) {
#ifdef _WIN32
    GTEST_SKIP() << "the Linux provider is not built for Windows; the Windows one is tested above";
#endif
    auto r = run("system.info");
    ASSERT_TRUE(r.ok()) << r.error();
    const json& d = r.value().data;
    for (const char* key : {"os", "version", "computer", "memory_gb", "free_memory_gb", "uptime_hours", "disks"})
        EXPECT_TRUE(d.contains(key)) << key;
    EXPECT_TRUE(d["memory_gb"].is_number());
    ASSERT_TRUE(d["disks"].is_array());
    ASSERT_FALSE(d["disks"].empty());  // the system disk always counts
    EXPECT_EQ(d["disks"][0]["drive"], "/");
    EXPECT_EQ(r.value().message, system_info_message(d));
    EXPECT_EQ(r.value().message.find("disk unknown"), std::string::npos);
}

}  // namespace
}  // namespace kf::actions
