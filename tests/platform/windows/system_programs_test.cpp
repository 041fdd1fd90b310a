/*
 * Checks that system_program_path puts netsh and PowerShell under the folder GetSystemDirectoryW
 * reports and winget under the LocalAppData known folder. It sets SystemRoot and LOCALAPPDATA to
 * other values first, and the answers must not change.
 */
#include "platform/system_programs.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/utf8_path.h"

namespace kf::platform {
namespace {

TEST(WindowsSystemPrograms, FixedPlacesFromTheSystemNotTheEnvironment) {
    // Planted values in the environment change nothing.
    ::SetEnvironmentVariableW(L"SystemRoot", L"C:\\planted");
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\planted");
    wchar_t sys[MAX_PATH];
    // GetSystemDirectoryW returns the count of characters it wrote, so the wstring takes exactly
    // that many characters from the buffer.
    const std::filesystem::path system(std::wstring(sys, ::GetSystemDirectoryW(sys, MAX_PATH)));
    PWSTR local = nullptr;
    ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)));
    const std::filesystem::path local_dir(local);
    ::CoTaskMemFree(local);

    EXPECT_EQ(path_from_utf8(system_program_path("netsh.exe")), system / L"netsh.exe");
    EXPECT_EQ(path_from_utf8(system_program_path("powershell.exe")),
              system / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe");
    EXPECT_EQ(path_from_utf8(system_program_path("winget.exe")),
              local_dir / L"Microsoft" / L"WindowsApps" / L"winget.exe");
    // Each result is also searched for the planted text itself, apart from the comparisons with
    // whole paths.
    for (const char* p : {"netsh.exe", "powershell.exe", "winget.exe"})
        EXPECT_EQ(system_program_path(p).find("planted"), std::string::npos) << p;
}

}  // namespace
}  // namespace kf::platform
