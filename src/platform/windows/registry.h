#pragma once
// The registry as the start-up apps and the start-at-login switch use it: the Run keys,
// the StartupApproved values and the user's Startup folder.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace kf::platform::win {

inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kApprovedRunKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr const wchar_t* kApprovedFolderKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\StartupFolder";

struct RunEntry {
    std::string name;   // the value's name (UTF-8)
    std::string scope;  // "user" (HKEY_CURRENT_USER) or "all users" (HKEY_LOCAL_MACHINE)
    std::string kind;   // "registry" or "folder"
    bool enabled = true;
    std::string command;  // the value's data as text, at most 160 characters; empty for folder entries
};

// A registry value's data as text: strings decoded (U+FFFD for invalid units, trailing NULs
// dropped, the parts of a multi-string on separate lines, nothing expanded), REG_DWORD and
// REG_QWORD in decimal, anything else as its bytes in decimal between square brackets.
std::string value_text(DWORD type, const std::string& data);

// Whether a StartupApproved value says "on": true when the key or value is missing, unreadable,
// of an unknown type or empty; otherwise when its first byte is even.
bool startup_approved_enabled(HKEY root, const wchar_t* key_path, const std::wstring& value_name);

// The Run values of the current user and then of the machine, then the entries of the
// user's Startup folder (%APPDATA%\Microsoft\Windows\Start Menu\Programs\Startup) without
// any "desktop.ini". Places that cannot be read give nothing.
std::vector<RunEntry> list_run_entries();

// The 12-byte StartupApproved value: 2 (on) or 3 (off), three zero bytes, then a file time
// (little-endian): 0 when on, `unix_secs` as a file time when off.
std::string startup_approved_value(bool enable, std::int64_t unix_secs);

// Writes the current user's StartupApproved value for an entry of that kind; the system's
// error text when the key cannot be opened or the value cannot be written.
std::optional<std::string> write_startup_approved(const std::string& kind, const std::string& name, bool enable,
                                                  std::int64_t unix_secs, HKEY root = HKEY_CURRENT_USER);

// Start at login through a value of the current user's Run key: the program's path in
// quotes followed by `--hidden`.
class RunKeyAutostart final : public Autostart {
public:
    RunKeyAutostart(std::wstring value_name, std::wstring exe_path, HKEY root = HKEY_CURRENT_USER);
    bool enable() override;
    bool disable() override;
    bool is_enabled() override;
    std::optional<bool> state() override;
    void point_at(const std::string& program) override;
    std::wstring command() const;

private:
    std::wstring name_;
    std::wstring exe_;
    HKEY root_;
};

}  // namespace kf::platform::win
