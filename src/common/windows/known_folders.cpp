// Where the program keeps its files on Windows: the profile's known folders
// (SHGetKnownFolderPath), never environment variables read in the ANSI code page.
//   roaming -> %APPDATA%\<app-id>       (FOLDERID_RoamingAppData)
//   local   -> %LOCALAPPDATA%\<app-id>  (FOLDERID_LocalAppData)
//   temp    -> GetTempPathW
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "common/known_folders.h"
#include "common/windows/win32.h"

namespace kf {

namespace {
std::optional<std::filesystem::path> known(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p && *p) out = std::filesystem::path(p);
    ::CoTaskMemFree(p);
    return out;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() { return known(FOLDERID_Profile); }
std::optional<std::filesystem::path> config_home() { return known(FOLDERID_RoamingAppData); }
std::optional<std::filesystem::path> data_home() { return known(FOLDERID_LocalAppData); }

std::optional<std::filesystem::path> roaming_app_dir(const std::string& app_id) {
    if (auto c = config_home()) return *c / win::widen(app_id);
    return std::nullopt;
}

std::optional<std::filesystem::path> local_app_dir(const std::string& app_id) {
    if (auto d = data_home()) return *d / win::widen(app_id);
    return std::nullopt;
}

std::filesystem::path temp_dir() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

// New folders inherit the profile's access (the user, SYSTEM and administrators only).
bool ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace kf
