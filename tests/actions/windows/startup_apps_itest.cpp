// The start-up apps actions on the real registry (under Wine, the private prefix's): what
// startup.list shows of the user's and the machine's Run values, and startup.disable /
// startup.enable writing the user's StartupApproved value while the Run value stays as it was.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "actions/catalogue.h"
#include "common/windows/win32.h"
#include "platform/windows/registry.h"

namespace kf::actions {
namespace {

using kf::win::narrow;
using platform::win::kApprovedRunKey;
using platform::win::kRunKey;

// Creates the key if it is absent and writes a REG_SZ value, returning false if either step fails;
// after a successful open the key is closed on both paths.
bool set_string(HKEY root, const wchar_t* path, const std::wstring& name, const std::wstring& data) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // The byte count includes the terminating null: C:\Vendor\agent.exe is 19 characters, plus one
    // is 20, times two bytes gives 40.
    const bool ok = ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return ok;
}

// Does nothing when the key cannot be opened, so TearDown may call it for values never written,
// such as a machine value whose write failed.
void delete_value(HKEY root, const wchar_t* path, const std::wstring& name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        ::RegDeleteValueW(key, name.c_str());
        ::RegCloseKey(key);
    }
}

std::wstring read_string(HKEY root, const wchar_t* path, const std::wstring& name) {
    wchar_t buf[512];
    DWORD size = sizeof buf;
    if (::RegGetValueW(root, path, name.c_str(), RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"<none>";
    return buf;
}

// Run values of this test alone (names carry the process id), removed afterwards.
class WindowsStartupActions : public ::testing::Test {
protected:
    // Every test needs the user's Run value, but the machine's key may refuse this account, so
    // that result is only kept in machine_ok for later skips.
    void SetUp() override {
        ASSERT_TRUE(set_string(HKEY_CURRENT_USER, kRunKey, user_app, L"\"C:\\Tools\\Sync.exe\" --tray"));
        machine_ok = set_string(HKEY_LOCAL_MACHINE, kRunKey, machine_app, L"C:\\Vendor\\agent.exe");
    }
    void TearDown() override {
        delete_value(HKEY_CURRENT_USER, kRunKey, user_app);
        // The approved value goes too, since disabling writes one that the Run value's removal
        // does not touch.
        delete_value(HKEY_CURRENT_USER, kApprovedRunKey, user_app);
        delete_value(HKEY_LOCAL_MACHINE, kRunKey, machine_app);
    }
    // Runs startup.list afresh on each call, so it shows the registry at that moment; it gives
    // JSON null when the action fails or no name matches exactly.
    json item_named(const std::wstring& name) {
        auto r = run_action("startup.list", json::object(), {}, app);
        EXPECT_TRUE(r.ok()) << r.error();
        if (!r.ok()) return nullptr;
        for (const auto& item : r.value().data["items"])
            if (item["name"] == narrow(name)) return item;
        return nullptr;
    }

    // Set when the fixture is built, before SetUp, so SetUp and TearDown work on the same names.
    const std::wstring user_app = L"kf-sync-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring machine_app = L"kf-agent-" + std::to_wstring(::GetCurrentProcessId());
    bool machine_ok = false;
    platform::Services app;
};

TEST_F(WindowsStartupActions, ListShowsTheRunValuesOfTheUserAndTheMachine) {
    // Whole-object equality, so the user's item must carry exactly these five members, with the
    // command as stored in the Run value.
    EXPECT_EQ(item_named(user_app), (json{{"name", narrow(user_app)},
                                          {"scope", "user"},
                                          {"kind", "registry"},
                                          {"enabled", true},
                                          {"command", "\"C:\\Tools\\Sync.exe\" --tray"}}));
    // The user's checks above have already run and still count when the rest is skipped.
    if (!machine_ok) GTEST_SKIP() << "the machine's Run key cannot be written by this account";
    EXPECT_EQ(item_named(machine_app)["scope"], "all users");
}

TEST_F(WindowsStartupActions, TurningOffAndOnWritesTheApprovedValueAndLeavesTheRunValue) {
    const std::string name = narrow(user_app);
    auto off = run_action("startup.disable", json{{"name", name}}, {}, app);
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_EQ(off.value().message, "\"" + name + "\" no longer starts with Windows. It still works when opened.");
    EXPECT_EQ(off.value().data, (json{{"name", name}, {"enabled", false}}));
    EXPECT_EQ(item_named(user_app)["enabled"], false);
    // Disabling is confirmed both through the action's own listing and by reading the approved
    // value directly.
    EXPECT_FALSE(platform::win::startup_approved_enabled(HKEY_CURRENT_USER, kApprovedRunKey, user_app));
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, kRunKey, user_app), L"\"C:\\Tools\\Sync.exe\" --tray");

    // Names are matched without regard to ASCII case, as Task Manager shows them.
    std::string upper = name;
    // Each character goes through unsigned char first, since std::toupper accepts only such values
    // or EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto on = run_action("startup.enable", json{{"name", upper}}, {}, app);
    ASSERT_TRUE(on.ok()) << on.error();
    // The message names the app as it is stored, not in the upper case it was asked for by.
    EXPECT_EQ(on.value().message, "\"" + name + "\" will start with Windows again.");
    EXPECT_EQ(item_named(user_app)["enabled"], true);
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, kRunKey, user_app), L"\"C:\\Tools\\Sync.exe\" --tray");
}

TEST_F(WindowsStartupActions, RefusalsTable) {
    struct Case {
        const char* what;
        json args;
        std::string error;
    };
    const std::string unknown = "kf-nothing-" + std::to_string(::GetCurrentProcessId());
    // A name that is not a string gets the same refusal as no name at all.
    std::vector<Case> cases = {
        {"no name", json::object(), "name is missing"},
        {"a name that is not text", json{{"name", 7}}, "name is missing"},
        {"no such app", json{{"name", unknown}},
         "There is no startup app called \"" + unknown + "\" on this computer."},
    };
    // The machine case is added only when its Run value exists; otherwise the name would meet the
    // no-such-app refusal instead.
    if (machine_ok)
        cases.push_back({"the machine's entry", json{{"name", narrow(machine_app)}},
                         "\"" + narrow(machine_app) +
                             "\" is set up for every user of this computer, which needs an administrator. Use Task "
                             "Manager > Startup apps."});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both actions must refuse each case with the same text; ASSERT_FALSE ends the test at the
        // first action that succeeds.
        for (const char* id : {"startup.disable", "startup.enable"}) {
            auto r = run_action(id, c.args, {}, app);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // Nothing was written for the machine's entry.
    EXPECT_TRUE(platform::win::startup_approved_enabled(HKEY_CURRENT_USER, kApprovedRunKey, machine_app));
}

}  // namespace
}  // namespace kf::actions
