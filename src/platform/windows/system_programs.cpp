/*
 * Maps a program's bare file name to a full path in the system folder, with PowerShell under its
 * own versioned folder and the package manager under the user's local app data.
 */
#include "platform/system_programs.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>

#include "common/utf8_path.h"

namespace kf::platform {

namespace {
std::filesystem::path system_folder() {
    wchar_t buf[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    // n at or above MAX_PATH means the path did not fit; that and a failed call both fall back to
    // a fixed System32 path.
    if (n == 0 || n >= MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32");
    return std::filesystem::path(std::wstring(buf, n));
}
}  // namespace

std::string system_program_path(const std::string& program) {
    const std::filesystem::path name = path_from_utf8(program);
    if (program == "powershell.exe") return path_to_utf8(system_folder() / L"WindowsPowerShell" / L"v1.0" / name);
    if (program == "winget.exe") {
        // The package manager is an app-execution alias in the user's WindowsApps folder.
        PWSTR local = nullptr;
        std::string out = program;
        // If the folder lookup fails or gives an empty path, the bare name is returned unchanged;
        // CoTaskMemFree accepts a null pointer.
        if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local)) && local &&
            *local)
            out = path_to_utf8(std::filesystem::path(local) / L"Microsoft" / L"WindowsApps" / name);
        ::CoTaskMemFree(local);
        return out;
    }
    return path_to_utf8(system_folder() / name);
}

}  // namespace kf::platform
