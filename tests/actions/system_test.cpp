/*
 * Tests the system actions without running any program. It checks four things: turning system.info
 * details into one sentence, reading Linux details from a fake root tree, parsing winget's upgrade
 * table, and building the updates.check and app install or upgrade results. Program runs are built
 * with exited() or fail() and handed to the pure *_from functions. Most tests are case tables
 * whose inputs come from recorded fixtures read with read_fixture. The Linux tests write a small
 * file tree under a temporary folder and pass its path to linux_system_details as the root.
 */
#include "actions/system_actions.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/program_results.h"
#include "support/temp_dir.h"

namespace kf::actions {
namespace {

namespace fs = std::filesystem;

using kf::testing::exited;
using kf::testing::read_fixture;

// Results of a program that never started. kNoWinget serves both the updates.check table and the
// app result table, and kNoPowerShell serves the "nothing runs" case.
const ProgramResult kNoPowerShell = fail(FailKind::CouldNotStart,
                                         "Could not start powershell.exe: No such file or directory");
const ProgramResult kNoWinget = fail(FailKind::CouldNotStart, "Could not start winget.exe: No such file or directory");

// ---------------------------------------------------------------- system.info

TEST(SystemInfo, MessageTable) {
    // Each case pairs a details object with the exact sentence expected. A missing or non-string
    // os prints "Windows". Missing numbers print as null. A disk without a string drive prints
    // "?". Disks that are not an array, or an empty array, print "disk unknown". Numbers print as
    // their JSON text, so 16.0 stays "16.0" while 1 stays "1".
    struct Case {
        json details;
        std::string message;
    } cases[] = {
        {json::parse(read_fixture("actions/system_info.json")),
         "Microsoft Windows 11 Pro, 15.9 GB memory (7.2 GB free), C: 120.3 GB free of 475.7 GB, "
         "D: 16 GB free of 931.5 GB; on for 51 hours."},
        {json::parse(read_fixture("actions/system_info_sparse.json")),
         "Windows, 16 GB memory (3.5 GB free), disk unknown; on for null hours."},
        {json::parse(R"({"os":7,"disks":[{"drive":null,"size_gb":1,"free_gb":0.5},{"size_gb":2}]})"),
         "Windows, null GB memory (null GB free), ? 0.5 GB free of 1 GB, ? null GB free of 2 GB; on for null hours."},
        {json::parse(R"({"os":"Linux","disks":{"drive":"C:"},"uptime_hours":0.1})"),
         "Linux, null GB memory (null GB free), disk unknown; on for 0.1 hours."},
        {json::parse(R"({"memory_gb":16.0,"disks":["C:"]})"),
         "Windows, 16.0 GB memory (null GB free), ? null GB free of null GB; on for null hours."},
        {json::array({1, 2}), "Windows, null GB memory (null GB free), disk unknown; on for null hours."},
    };
    // The dumped details name the failing case, since the table has no case names.
    for (const auto& c : cases) EXPECT_EQ(system_info_message(c.details), c.message) << c.details.dump();
}

// system.info passes the details through as data untouched, with no details text, no screenshot
// and ok set.
TEST(SystemInfo, DataIsTheDetailsUnchanged) {
    json details = json::parse(read_fixture("actions/system_info.json"));
    auto r = system_info_from_details(details);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().data, details);
    EXPECT_TRUE(r.value().details.empty());
    EXPECT_FALSE(r.value().screenshot.has_value());
    EXPECT_TRUE(r.value().ok);
}

// A temporary folder standing in for "/": write puts text at a path relative to it, so
// linux_system_details can be pointed at it.
struct FakeRoot : kf::testing::TempDir {
    FakeRoot() : TempDir("kf-sysroot") {}
    void write(const std::string& rel, const std::string& text) { kf::testing::write_bytes(path / rel, text); }
};

// Worked numbers: MemTotal 16303428 kB / 1048576 = 15.548, shown as 15.5. Free memory comes from
// MemAvailable: 7549747 kB / 1048576 = 7.2; MemFree is not used. Uptime 183600.42 s / 3600 =
// 51.0001, shown as 51. The os comes from PRETTY_NAME rather than NAME, and the cpu from the first
// "model name" line.
TEST(SystemInfo, LinuxDetailsFromAFakeTree) {
    FakeRoot root;
    root.write("etc/os-release",
               "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    root.write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    root.write("proc/sys/kernel/hostname", "front-desk\n");
    root.write("proc/cpuinfo",
               "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz\n\n"
               "processor\t: 1\nmodel name\t: Other\n");
    root.write("proc/meminfo",
               "MemTotal:       16303428 kB\nMemFree:         1000000 kB\nMemAvailable:    7549747 kB\n");
    root.write("proc/uptime", "183600.42 700000.00\n");
    // Only "mnt/my disk" is made under the root, so of the sdb1 and sdc1 mount points only it
    // exists there.
    fs::create_directories(root.path / "mnt/my disk");
    // The expected disks are just "/" and "/mnt/my disk". proc, tmpfs and the read-only squashfs
    // loop do not appear, nor do the mounts onto a file or onto the missing folders. "\040" in a
    // mount point is read as a space.
    root.write("proc/self/mounts",
               "overlay / overlay rw,relatime 0 0\n"
               "proc /proc proc rw 0 0\n"
               "tmpfs /tmp tmpfs rw 0 0\n"
               "/dev/loop3 /snap/core squashfs ro 0 0\n"
               // A container's files bound from a disk are not disks, nor do they hide that disk.
               "/dev/sdb1 /etc/os-release ext4 rw 0 0\n"
               "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n"
               "/dev/sdb1 /mnt/bind ext4 rw 0 0\n"
               "/dev/sdc1 /mnt/missing ext4 rw 0 0\n");
    json d = linux_system_details(root.path.string());
    EXPECT_EQ(d["os"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(d["version"], "6.1.0-18-amd64");
    EXPECT_EQ(d["computer"], "front-desk");
    EXPECT_EQ(d["cpu"], "Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz");
    EXPECT_EQ(d["memory_gb"].dump(), "15.5");
    EXPECT_EQ(d["free_memory_gb"].dump(), "7.2");
    EXPECT_EQ(d["uptime_hours"].dump(), "51");  // 51.0 hours: a whole number, written as one
    ASSERT_TRUE(d["disks"].is_array());
    ASSERT_EQ(d["disks"].size(), 2u) << d["disks"].dump();
    EXPECT_EQ(d["disks"][0]["drive"], "/");
    EXPECT_EQ(d["disks"][1]["drive"], "/mnt/my disk");
    for (const auto& disk : d["disks"]) {
        EXPECT_TRUE(disk["size_gb"].is_number());
        EXPECT_TRUE(disk["free_gb"].is_number());
    }
    std::string message = system_info_message(d);
    // rfind with position 0 matching at 0 is a prefix check; disk sizes in the middle are not
    // pinned down here.
    EXPECT_EQ(message.rfind("Debian GNU/Linux 12 (bookworm), 15.5 GB memory (7.2 GB free), / ", 0), 0u) << message;
    EXPECT_NE(message.find(", /mnt/my disk "), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(" GB; on for 51 hours.")) << message;
}

// With nothing under the root, os falls back to "Linux" and cpu is present as null. memory_gb is
// left out altogether, and disks is an empty array. The message then prints the same defaults as
// missing keys.
TEST(SystemInfo, LinuxDetailsWithNothingToRead) {
    FakeRoot root;
    json d = linux_system_details(root.path.string());
    EXPECT_EQ(d["os"], "Linux");
    EXPECT_TRUE(d["cpu"].is_null());
    EXPECT_FALSE(d.contains("memory_gb"));
    EXPECT_EQ(d["disks"], json::array());
    EXPECT_EQ(system_info_message(d), "Linux, null GB memory (null GB free), disk unknown; on for null hours.");
}

// ---------------------------------------------------------------- updates.check

TEST(UpgradeRows, RecordedOutputs) {
    using V = std::vector<std::string>;
    // Each recorded winget output gives the expected table_found flag and the exact data rows. A
    // table may be found with no rows, as in the "only explicit" output, and the "none" and "old
    // version" outputs find no table.
    struct Case {
        const char* file;
        bool table;
        V rows;
    } cases[] = {
        {"winget_upgrade_second_table.txt", true,
         V{"Mozilla Firefox (x64 en-US)       Mozilla.Firefox             119.0          120.0.1        winget",
           "Zoom Workplace                    Zoom.Zoom                   5.16.2.22807   6.0.11.39959   winget",
           "Microsoft Visual C++ 2015-2022 R\xE2\x80\xA6 Microsoft.VCRedist.2015+.x64 14.32.31332.0 14.38.33135.0 "
           "winget"}},
        {"winget_upgrade_one.txt", true,
         V{"Mozilla Firefox (x64 en-US)       Mozilla.Firefox             119.0          120.0.1        winget"}},
        {"winget_upgrade_german.txt", true, V{"Mozilla Firefox   Mozilla.Firefox    119.0    120.0.1    winget"}},
        {"winget_upgrade_none.txt", false, V{}},
        {"winget_upgrade_only_explicit.txt", true, V{}},
        {"winget_upgrade_old_version.txt", false, V{}},
    };
    for (const auto& c : cases) {
        // Fixture names are relative to the actions/ fixture folder.
        auto got = parse_upgrade_rows(read_fixture(std::string("actions/") + c.file));
        EXPECT_EQ(got.table_found, c.table) << c.file;
        EXPECT_EQ(got.rows, c.rows) << c.file;
    }
}

TEST(UpgradeRows, CountLinesAreNeverRows) {
    // The header and dash lines are not rows. The count line between two rows is skipped while the
    // row after it is still kept.
    auto got = parse_upgrade_rows("Name Id\n---\nA  a.a  1  2  winget\n2 upgrades available\nB  b.b  1  2  winget\n");
    EXPECT_EQ(got.rows, (std::vector<std::string>{"A  a.a  1  2  winget", "B  b.b  1  2  winget"}));
}

TEST(UpgradeRows, LineCursorSplitsAtLineFeeds) {
    // Lines end at "\n" and one trailing "\r" is dropped. A blank "\r\n" line yields an empty
    // string, and a final "c\r" with no line feed still yields "c".
    LineCursor lines("a\r\nb\n\r\nc\r");
    std::vector<std::string> got;
    while (auto l = lines.next()) got.emplace_back(*l);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
}

// Each case pairs a Windows Update run with a winget run. The first case's output starts with a
// UTF-8 byte order mark and still parses. A nonzero winget exit with the "none" output still
// counts as 0 updates with no error. winget not starting, or being stopped, gives the "not
// available" apps text with apps_error. Windows output that is not JSON, or no output at all,
// gives windows_error "Windows Update did not answer". The error fixture with exit 1 supplies its
// own error text.
TEST(UpdatesCheck, Table) {
    const json two_updates = json::parse(read_fixture("actions/windows_update_two.json"));
    struct Case {
        const char* name;
        ProgramResult windows;
        ProgramResult winget;
        std::string message;
        json windows_data;
        std::string apps;
        bool apps_error;
    } cases[] = {
        {"both found", exited(0, "\xEF\xBB\xBF" + read_fixture("actions/windows_update_two.json")),
         exited(0, read_fixture("actions/winget_upgrade_second_table.txt")),
         "2 Linux updates waiting; 3 app updates available.", two_updates,
         "Mozilla Firefox (x64 en-US)       Mozilla.Firefox             119.0          120.0.1        winget\n"
         "Zoom Workplace                    Zoom.Zoom                   5.16.2.22807   6.0.11.39959   winget\n"
         "Microsoft Visual C++ 2015-2022 R\xE2\x80\xA6 Microsoft.VCRedist.2015+.x64 14.32.31332.0 14.38.33135.0 "
         "winget",
         false},
        {"one each", exited(0, R"({"windows":["KB1"]})"), exited(0, read_fixture("actions/winget_upgrade_one.txt")),
         "1 Linux update waiting; 1 app update available.", json{{"windows", {"KB1"}}},
         "Mozilla Firefox (x64 en-US)       Mozilla.Firefox             119.0          120.0.1        winget", false},
        {"none at all", exited(0, "{\"windows\":[]}"),
         exited(-1978335212, read_fixture("actions/winget_upgrade_none.txt")),
         "0 Linux updates waiting; 0 app updates available.", json{{"windows", json::array()}}, "", false},
        {"only explicit targeting", exited(0, "{\"windows\":[]}"),
         exited(0, read_fixture("actions/winget_upgrade_only_explicit.txt")),
         "0 Linux updates waiting; 0 app updates available.", json{{"windows", json::array()}}, "", false},
        {"search failed", exited(1, read_fixture("actions/windows_update_error.json")),
         exited(0, read_fixture("actions/winget_upgrade_one.txt")),
         "Could not check for Linux updates; 1 app update available.",
         json{{"windows_error", "Exception from HRESULT: 0x8024402C"}},
         "Mozilla Firefox (x64 en-US)       Mozilla.Firefox             119.0          120.0.1        winget", false},
        {"nothing runs", kNoPowerShell, kNoWinget,
         "Could not check for Linux updates; could not check for app updates.",
         json{{"windows_error", "Windows Update did not answer"}}, "winget is not available on this computer", true},
        {"garbage and an old package manager", exited(0, "WARNING: something"),
         exited(-1978335222, read_fixture("actions/winget_upgrade_old_version.txt")),
         "Could not check for Linux updates; could not check for app updates.",
         json{{"windows_error", "Windows Update did not answer"}}, "", true},
        {"package manager overran", exited(0, "{\"windows\":[\"a\",\"b\",\"c\"]}"),
         fail("It took too long and was stopped."), "3 Linux updates waiting; could not check for app updates.",
         json{{"windows", {"a", "b", "c"}}}, "winget is not available on this computer", true},
    };
    // data["windows"] holds the whole parsed object or the error object. apps_error is present
    // only when app updates could not be checked, and no case carries details text.
    for (const auto& c : cases) {
        auto r = updates_check_from(c.windows, c.winget);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r.value().message, c.message) << c.name;
        EXPECT_EQ(r.value().data["windows"], c.windows_data) << c.name;
        EXPECT_EQ(r.value().data["apps"], c.apps) << c.name;
        EXPECT_EQ(r.value().data.contains("apps_error"), c.apps_error) << c.name;
        EXPECT_TRUE(r.value().details.empty()) << c.name;
    }
}

// 200 rows are far more than 6000 characters. The apps text keeps only its tail, so the last row
// survives, while the message still counts all 200 rows.
TEST(UpdatesCheck, AppsTextKeepsItsLast6000Characters) {
    std::string out = "Name Id Version Available Source\n-----\n";
    for (int i = 0; i < 200; ++i)
        out += "Package number " + std::to_string(1000 + i) + "  Pkg." + std::to_string(i) + "  1.0  2.0  winget\n";
    auto r = updates_check_from(exited(0, "{\"windows\":[]}"), exited(0, out));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().message, "0 Linux updates waiting; 200 app updates available.");
    const std::string apps = r.value().data["apps"];
    EXPECT_EQ(apps.size(), 6000u);  // ASCII: characters are bytes
    EXPECT_TRUE(apps.ends_with("Package number 1199  Pkg.199  1.0  2.0  winget")) << apps.substr(apps.size() - 60);
}

// ---------------------------------------------------------------- apps

TEST(Apps, ApprovedLookupIsExact) {
    // Ids match exactly: case, trailing spaces and the empty string all miss and give nullptr.
    ASSERT_NE(find_approved_app("Notepad++.Notepad++"), nullptr);
    EXPECT_EQ(find_approved_app("Mozilla.Firefox")->display_name, "Firefox");
    EXPECT_EQ(find_approved_app("mozilla.firefox"), nullptr);
    EXPECT_EQ(find_approved_app("Mozilla.Firefox "), nullptr);
    EXPECT_EQ(find_approved_app(""), nullptr);
}

TEST(Apps, ResultTable) {
    const ApprovedApp& firefox = *find_approved_app("Mozilla.Firefox");
    const ApprovedApp& zoom = *find_approved_app("Zoom.Zoom");
    // The same tail the expected error is built from: the fixture's last 4000 characters with a
    // final newline added, of which the error ends with the last 200.
    std::string failed_log = output_tail(read_fixture("actions/winget_install_failed.txt") + "\n", 4000);
    struct Case {
        bool install;
        const ApprovedApp* app;
        ProgramResult run;
        std::string error;  // empty: success
    } cases[] = {
        {true, &firefox, kNoWinget, "winget (the Windows app installer) is not available on this computer."},
        {false, &firefox, fail("It took too long and was stopped."), "It took too long and was stopped."},
        {false, &firefox, exited(-1, "", ""), "Could not upgrade Firefox (winget code -1). "},
        {true, &zoom, exited(-1978335215, read_fixture("actions/winget_install_failed.txt")),
         "Could not install Zoom (winget code -1978335215). " + output_tail(failed_log, 200)},
    };
    for (const auto& c : cases) {
        auto r = app_result_from(c.install, *c.app, c.run);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // Guards the fixture: its installer exit code line lies within the 4000-character tail.
    EXPECT_NE(failed_log.find("Installer failed with exit code: 1603"), std::string::npos);
}

// On success, for both install and upgrade: the message verb differs, data carries only the
// package id, and details join the output with stderr after a blank line, with every "\r" removed.
TEST(Apps, SuccessCarriesTheCleanedLog) {
    const ApprovedApp& firefox = *find_approved_app("Mozilla.Firefox");
    for (bool install : {true, false}) {
        auto r = app_result_from(install, firefox,
                                 exited(0, read_fixture("actions/winget_install_firefox.txt"), "warn\r\n"));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().message, install ? "Installed Firefox." : "Updated Firefox.");
        EXPECT_EQ(r.value().data, (json{{"package", "Mozilla.Firefox"}}));
        const std::string& details = r.value().details;
        EXPECT_EQ(details.find('\r'), std::string::npos);
        EXPECT_TRUE(details.ends_with("Successfully installed\n\nwarn")) << details;
        EXPECT_EQ(details.rfind("- ", 0), 0u) << details.substr(0, 20);  // spinner frames lose their returns only
    }
}

}  // namespace
}  // namespace kf::actions
