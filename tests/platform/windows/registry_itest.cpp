// The Run keys, StartupApproved values and the start-at-login switch in the real registry
// (under Wine, the private prefix's registry). Every test uses value names of its own, so
// tests running side by side do not see each other's values.
#include "platform/windows/registry.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/windows/win32.h"

namespace kf::platform::win {
namespace {

using kf::win::narrow;
using kf::win::widen;

// Adds the process id so that two test processes running at once write different value names;
// within one process, each caller must pass a different `what`, because the same `what` gives the
// same name.
std::wstring unique(const std::wstring& what) {
    return L"kf-" + what + L"-" + std::to_wstring(::GetCurrentProcessId());
}

// Creates the key if it is missing, then stores `data` byte for byte under `type`. The ASSERT_
// macros in a void helper return only from this helper, so a failed write does not stop the
// calling test by itself.
void set_value(HKEY root, const wchar_t* path, const std::wstring& name, DWORD type, const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
}

// Cleanup that tolerates absence: if the key cannot be opened nothing happens, and the result of
// the delete is ignored. It can therefore run after a test whose write never took place.
void delete_value(HKEY root, const wchar_t* path, const std::wstring& name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        ::RegDeleteValueW(key, name.c_str());
        ::RegCloseKey(key);
    }
}

std::string read_raw(HKEY root, const wchar_t* path, const std::wstring& name, DWORD* type = nullptr) {
    std::string data(256, '\0');
    DWORD size = static_cast<DWORD>(data.size()), t = 0;
    if (::RegGetValueW(root, path, name.c_str(), RRF_RT_ANY, &t, data.data(), &size) != ERROR_SUCCESS) return "<none>";
    if (type) *type = t;
    data.resize(size);
    return data;
}

// Copies the wide characters' raw bytes, which are UTF-16LE on Windows, two bytes per character.
// No terminator is added unless the wstring holds one, so L"ab" gives 4 bytes.
std::string utf16_bytes(const std::wstring& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(wchar_t));
}

// Feeds value_text a registry type and the raw value bytes, and expects the UTF-8 text the listing
// shows for that value.
TEST(WindowsRegistry, ValueTextTable) {
    struct Case {
        DWORD type;
        std::string data;
        std::string text;
    };
    // The cases pin down several rules. REG_SZ drops trailing NULs. REG_MULTI_SZ joins its strings
    // with newlines. A lone surrogate becomes the three bytes EF BF BD. DWORD and QWORD are read
    // little-endian as decimal, so 2a 00 00 00 gives 42 and a 1 in the fifth byte gives 2^32 =
    // 4294967296. A number of the wrong length, or any binary value, is written as a bracketed
    // list of decimal bytes, and an empty one gives "[]".
    const Case cases[] = {
        {REG_SZ, utf16_bytes(std::wstring(L"C:\\a b\\x.exe -q\0\0\0", 18)), "C:\\a b\\x.exe -q"},
        {REG_EXPAND_SZ, utf16_bytes(L"%APPDATA%\\x.exe"), "%APPDATA%\\x.exe"},  // nothing expanded
        {REG_MULTI_SZ, utf16_bytes(std::wstring(L"one\0two\0\0\0", 10)), "one\ntwo"},
        {REG_SZ, utf16_bytes(std::wstring(L"bad\xD800z", 5)), "bad\xef\xbf\xbdz"},  // lone surrogate
        {REG_DWORD, std::string("\x2a\x00\x00\x00", 4), "42"},
        {REG_QWORD, std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8), "4294967296"},
        {REG_DWORD, std::string("\x01\x02", 2), "[1, 2]"},  // a number of the wrong length
        {REG_BINARY, std::string("\x00\xff\x10", 3), "[0, 255, 16]"},
        {REG_BINARY, "", "[]"},
    };
    // The streamed expected text names the failing case, since the loop gives no index.
    for (const auto& c : cases) EXPECT_EQ(value_text(c.type, c.data), c.text) << c.text;
}

// Writes Run values, some of them with StartupApproved data, then checks that a single listing
// reports each one with the scope, kind, enabled state and command text it is expected to have.
TEST(WindowsRegistry, RunValuesAreListedWithTheirStartupApprovedState) {
    struct Case {
        std::wstring name;
        DWORD type;
        std::string data;
        std::optional<std::string> approved;  // none: no StartupApproved value
        bool enabled;
        std::string command;
    };
    // Two hundred wide characters go in, but the expected command is 160 'x's, so the listing cuts
    // a command this long to 160 characters.
    const std::wstring long_cmd(200, L'x');
    // Only the 12-byte value starting with 03 is expected to be off. The one-byte 02, the two
    // bytes 06 01, an empty value and no value at all are all expected to be on. The non-ASCII
    // name checks that names survive the trip through narrow.
    const Case cases[] = {
        {unique(L"off"), REG_SZ, utf16_bytes(L"C:\\off.exe"), std::string("\x03\0\0\0\0\0\0\0\0\0\0\0", 12), false,
         "C:\\off.exe"},
        {unique(L"on2"), REG_SZ, utf16_bytes(L"C:\\on.exe"), std::string("\x02", 1), true, "C:\\on.exe"},
        {unique(L"on6"), REG_SZ, utf16_bytes(L"C:\\six.exe"), std::string("\x06\x01", 2), true, "C:\\six.exe"},
        {unique(L"empty"), REG_SZ, utf16_bytes(L"C:\\e.exe"), std::string(), true, "C:\\e.exe"},
        {unique(L"none"), REG_MULTI_SZ, utf16_bytes(std::wstring(L"a\0b\0\0", 5)), std::nullopt, true, "a\nb"},
        {unique(L"long"), REG_SZ, utf16_bytes(long_cmd), std::nullopt, true, std::string(160, 'x')},
        {unique(L"Zo\u00eb"), REG_DWORD, std::string("\x07\0\0\0", 4), std::nullopt, true, "7"},
    };
    // All the values are written before the single listing, so one call to list_run_entries must
    // report every one of them.
    for (const auto& c : cases) {
        set_value(HKEY_CURRENT_USER, kRunKey, c.name, c.type, c.data);
        if (c.approved) set_value(HKEY_CURRENT_USER, kApprovedRunKey, c.name, REG_BINARY, *c.approved);
    }
    // The listing also holds whatever other Run values the registry has, so each case is looked up
    // by its own narrowed name rather than by position.
    const auto items = list_run_entries();
    for (const auto& c : cases) {
        const std::string name = narrow(c.name);
        auto it = std::find_if(items.begin(), items.end(), [&](const RunEntry& e) { return e.name == name; });
        ASSERT_NE(it, items.end()) << name;
        EXPECT_EQ(it->scope, "user") << name;
        EXPECT_EQ(it->kind, "registry") << name;
        EXPECT_EQ(it->enabled, c.enabled) << name;
        EXPECT_EQ(it->command, c.command) << name;
        // Reading the StartupApproved value directly must agree with the state the listing
        // reported.
        EXPECT_EQ(startup_approved_enabled(HKEY_CURRENT_USER, kApprovedRunKey, c.name), c.enabled) << name;
        delete_value(HKEY_CURRENT_USER, kRunKey, c.name);
        delete_value(HKEY_CURRENT_USER, kApprovedRunKey, c.name);
    }
}

// The same value name under both the user's and the machine's Run keys must give two entries, with
// the user's first, and each must take its enabled state from its own hive's StartupApproved key.
TEST(WindowsRegistry, TheMachinesRunValuesComeAfterTheUsersWithTheirOwnApprovedState) {
    const std::wstring user = unique(L"both"), machine = unique(L"machine-off");
    HKEY probe = nullptr;
    // This probes for write access to the machine's Run key. It creates the key if it is missing;
    // without the right to do so, the test is skipped instead of failing.
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &probe, nullptr) !=
        ERROR_SUCCESS)
        GTEST_SKIP() << "the machine's Run key needs an administrator here";
    ::RegCloseKey(probe);
    set_value(HKEY_CURRENT_USER, kRunKey, user, REG_SZ, utf16_bytes(L"C:\\user.exe"));
    set_value(HKEY_LOCAL_MACHINE, kRunKey, user, REG_SZ, utf16_bytes(L"C:\\machine.exe"));
    set_value(HKEY_LOCAL_MACHINE, kRunKey, machine, REG_SZ, utf16_bytes(L"C:\\m.exe"));
    // Switched off for the machine only: the user's StartupApproved key says nothing about it.
    set_value(HKEY_LOCAL_MACHINE, kApprovedRunKey, machine, REG_BINARY, std::string("\x03", 1));
    // The entries are filtered in listing order. Comparing the vectors compares order as well, so
    // the user's entry must come before the machine's.
    const auto items = list_run_entries();
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& e : items)
        if (e.name == narrow(user) || e.name == narrow(machine)) ours.emplace_back(e.name + "|" + e.scope, e.command);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {narrow(user) + "|user", "C:\\user.exe"},
        {narrow(user) + "|all users", "C:\\machine.exe"},
        {narrow(machine) + "|all users", "C:\\m.exe"},
    };
    EXPECT_EQ(ours, expected);
    // The machine's StartupApproved value is the only one written for this name, so `enabled` can
    // only be false if the listing reads HKEY_LOCAL_MACHINE for machine entries.
    auto off = std::find_if(items.begin(), items.end(), [&](const RunEntry& e) { return e.name == narrow(machine); });
    ASSERT_NE(off, items.end());
    EXPECT_FALSE(off->enabled);
    delete_value(HKEY_CURRENT_USER, kRunKey, user);
    delete_value(HKEY_LOCAL_MACHINE, kRunKey, user);
    delete_value(HKEY_LOCAL_MACHINE, kRunKey, machine);
    delete_value(HKEY_LOCAL_MACHINE, kApprovedRunKey, machine);
}

// Files and folders in the user's Startup folder are listed as "folder" entries, and their enabled
// state comes from the folder StartupApproved key.
TEST(WindowsRegistry, StartupFolderEntriesSkipDesktopIni) {
    const std::wstring appdata = widen(kf::win::env(L"APPDATA"));
    ASSERT_FALSE(appdata.empty());
    const auto folder = std::filesystem::path(appdata) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" /
                        L"Startup";
    // This is a no-op if the folder exists; a fresh profile or prefix may not have it.
    std::filesystem::create_directories(folder);
    const std::wstring file = unique(L"link") + L".lnk", sub = unique(L"sub");
    // Both files are created empty, and each handle is closed at once, because only the names
    // matter to the listing.
    for (const auto& name : {file, std::wstring(L"DESKTOP.INI")}) {
        HANDLE f = ::CreateFileW((folder / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ::CloseHandle(f);
    }
    // A subfolder is created too: it must be listed as well, and it must be on, because no
    // approved value is written for it.
    std::filesystem::create_directories(folder / sub);
    set_value(HKEY_CURRENT_USER, kApprovedFolderKey, file, REG_BINARY, std::string("\x03", 1));
    const auto items = list_run_entries();
    auto find = [&](const std::wstring& n) {
        return std::find_if(items.begin(), items.end(), [&](const RunEntry& e) { return e.name == narrow(n); });
    };
    ASSERT_NE(find(file), items.end());
    EXPECT_EQ(find(file)->kind, "folder");
    EXPECT_FALSE(find(file)->enabled);
    // Folder entries carry no command text.
    EXPECT_EQ(find(file)->command, "");
    ASSERT_NE(find(sub), items.end());
    EXPECT_TRUE(find(sub)->enabled);
    // lower_ascii makes the check cover any spelling of desktop.ini, whatever its case.
    for (const auto& e : items) EXPECT_NE(kf::lower_ascii(e.name), "desktop.ini");
    // std::filesystem::remove deletes the subfolder only because it is empty.
    std::filesystem::remove(folder / file);
    std::filesystem::remove(folder / L"DESKTOP.INI");
    std::filesystem::remove(folder / sub);
    delete_value(HKEY_CURRENT_USER, kApprovedFolderKey, file);
}

// write_startup_approved returns an empty optional on success and error text on failure, which is
// why success is asserted with ASSERT_FALSE.
TEST(WindowsRegistry, StartupApprovedValuesAreTwelveBytes) {
    const std::wstring name = unique(L"approved");
    const std::int64_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
    // Writing "off" stores 12 bytes: the four bytes 03 00 00 00, followed by `now` as an 8-byte
    // file time.
    ASSERT_FALSE(write_startup_approved("registry", narrow(name), false, now));
    DWORD type = 0;
    const std::string off = read_raw(HKEY_CURRENT_USER, kApprovedRunKey, name, &type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    // 1700000000 s as a file time: 133443876000000000 = 0x01DA1744_E0A0B400... little-endian.
    const std::uint64_t ft = 1700000000ULL * 10000000ULL + 116444736000000000ULL;
    std::string expected_off("\x03\0\0\0", 4);
    // The bytes are appended lowest first, so the buffer holds the time in little-endian order.
    for (int i = 0; i < 8; ++i) expected_off.push_back(static_cast<char>((ft >> (8 * i)) & 0xFF));
    EXPECT_EQ(off, expected_off);
    EXPECT_FALSE(startup_approved_enabled(HKEY_CURRENT_USER, kApprovedRunKey, name));

    // Writing "on" stores 02 followed by eleven zero bytes; the time given is not stored.
    ASSERT_FALSE(write_startup_approved("registry", narrow(name), true, now));
    EXPECT_EQ(read_raw(HKEY_CURRENT_USER, kApprovedRunKey, name), std::string("\x02\0\0\0\0\0\0\0\0\0\0\0", 12));
    EXPECT_TRUE(startup_approved_enabled(HKEY_CURRENT_USER, kApprovedRunKey, name));

    // Folder entries have their own key.
    ASSERT_FALSE(write_startup_approved("folder", narrow(name), false, now));
    EXPECT_EQ(read_raw(HKEY_CURRENT_USER, kApprovedFolderKey, name), expected_off);
    delete_value(HKEY_CURRENT_USER, kApprovedRunKey, name);
    delete_value(HKEY_CURRENT_USER, kApprovedFolderKey, name);
}

TEST(WindowsRegistry, AKeyThatCannotBeMadeGivesTheSystemsErrorText) {
    // A lasting key cannot be made below a volatile one.
    const std::wstring path = L"Software\\" + unique(L"volatile");
    HKEY volatile_root = nullptr;
    // A volatile key under HKEY_CURRENT_USER is passed in as the root. Creating the
    // StartupApproved key beneath it must then fail with ERROR_CHILD_MUST_BE_VOLATILE, which is
    // how a registry error is forced without touching real keys.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, &volatile_root, nullptr),
              ERROR_SUCCESS);
    auto error = write_startup_approved("registry", "x", false, 1, volatile_root);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, kf::win::error_text(ERROR_CHILD_MUST_BE_VOLATILE));
    // This also checks that error_text found a message for the code and did not return empty text.
    EXPECT_FALSE(error->empty());
    // Given the same root, enable must report failure rather than claim success.
    RunKeyAutostart blocked(unique(L"blocked"), L"C:\\x.exe", volatile_root);
    EXPECT_FALSE(blocked.enable());
    ::RegCloseKey(volatile_root);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
}

// Enabling writes a REG_SZ Run value that quotes the program path and adds --hidden. The Task
// Manager switch (StartupApproved) overrides it until enable is called again.
TEST(WindowsRegistry, StartAtLoginIsARunValueStartingTheProgramHidden) {
    const std::wstring name = unique(L"Kelpford");
    const std::wstring exe = L"C:\\Users\\Zo\u00eb\\AppData\\Local\\Kelpford\\kelpford.exe";
    RunKeyAutostart autostart(name, exe);
    // Before enable there is no Run value, so state reports a known false rather than an empty
    // optional.
    EXPECT_EQ(autostart.state(), std::optional<bool>(false));
    ASSERT_TRUE(autostart.enable());
    DWORD type = 0;
    // The expected bytes include the terminating NUL, which RegGetValueW returns for REG_SZ.
    EXPECT_EQ(read_raw(HKEY_CURRENT_USER, kRunKey, name, &type),
              utf16_bytes(std::wstring(L"\"" + exe + L"\" --hidden") + L'\0'));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_TRUE(autostart.is_enabled());
    // Switched off in Task Manager: not on, until it is switched on here again, which writes
    // the "on" value Task Manager itself writes.
    set_value(HKEY_CURRENT_USER, kApprovedRunKey, name, REG_BINARY, std::string("\x03\0\0\0\x01\x02", 6));
    EXPECT_FALSE(autostart.is_enabled());
    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled());
    // After enable, the StartupApproved value is rewritten to the 12-byte "on" form.
    EXPECT_EQ(read_raw(HKEY_CURRENT_USER, kApprovedRunKey, name), std::string("\x02\0\0\0\0\0\0\0\0\0\0\0", 12));
    delete_value(HKEY_CURRENT_USER, kApprovedRunKey, name);
    // Another program's entry of the same name is not this program's.
    EXPECT_FALSE(RunKeyAutostart(name, L"C:\\other\\kelpford.exe").is_enabled());
    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(read_raw(HKEY_CURRENT_USER, kRunKey, name), "<none>");
    EXPECT_FALSE(autostart.is_enabled());
    // Disabling again, with no value left, still reports success.
    EXPECT_TRUE(autostart.disable());  // again: nothing to remove
}

}  // namespace
}  // namespace kf::platform::win
