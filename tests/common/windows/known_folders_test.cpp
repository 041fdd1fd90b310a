/*
 * Checks on Windows that the app's folder lookups come from the shell's known folders and not from
 * the environment, and that private folders are created together with their parents. shell_folder
 * asks the shell directly and provides the expected values.
 */
#include "common/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

namespace kf {
namespace {

namespace fs = std::filesystem;

fs::path shell_folder(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    fs::path out;
    // The buffer is freed whether or not the call succeeded; CoTaskMemFree accepts null. On
    // failure out stays empty, which the asserts below treat as a failure.
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &p))) out = p;
    ::CoTaskMemFree(p);
    return out;
}

TEST(WindowsKnownFolders, TheProfilesFoldersNotTheEnvironment) {
    // The environment says otherwise; the known folders win (no ANSI environment is read).
    ::SetEnvironmentVariableW(L"APPDATA", L"C:\\elsewhere");
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\elsewhere");
    const fs::path roaming = shell_folder(FOLDERID_RoamingAppData);
    const fs::path local = shell_folder(FOLDERID_LocalAppData);
    ASSERT_FALSE(roaming.empty());
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(roaming_app_dir(), roaming / L"com.kelpford.desktop");
    EXPECT_EQ(local_app_dir(), local / L"com.kelpford.desktop");
    // The name is given as UTF-8 and must come back as the matching wide-character path.
    EXPECT_EQ(local_app_dir("Zo\xc3\xab"), local / L"Zo\u00eb");
    EXPECT_EQ(home_dir(), shell_folder(FOLDERID_Profile));
    const fs::path temp = temp_dir();
    EXPECT_TRUE(temp.is_absolute());
    EXPECT_TRUE(fs::is_directory(temp));
    // The temp folder must be an existing absolute path with no trailing backslash.
    EXPECT_NE(temp.wstring().back(), L'\\');
}

TEST(WindowsKnownFolders, PrivateFoldersAreMadeWithTheirParents) {
    const fs::path base = temp_dir() / (L"kf-known-" + std::to_wstring(::GetCurrentProcessId()));
    const fs::path deep = base / L"Zo\u00eb \u2713" / L"a" / L"b";
    EXPECT_TRUE(ensure_private_dir(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(ensure_private_dir(deep));  // again: already there
    // A file where the folder should be is not a folder.
    HANDLE f = ::CreateFileW((base / L"file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ::CloseHandle(f);
    // A plain file sitting at the path makes the call report false instead of success.
    EXPECT_FALSE(ensure_private_dir(base / L"file"));
    fs::remove_all(base);
}

}  // namespace
}  // namespace kf
