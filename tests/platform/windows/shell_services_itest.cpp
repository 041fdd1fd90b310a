// The services the shell asks of Windows, through the real system: the link scheme in the
// registry, the single-instance guard's pipe between two processes, start at login through
// the portable switch, and the program's own environment.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <string>

#include "common/utf8_path.h"
#include "common/windows/win32.h"
#include "platform/autostart.h"
#include "platform/data_protection.h"
#include "platform/instance.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/windows/registry.h"
#include "platform/windows/url_scheme.h"
#include "platform/windows/wine.h"
#include "support/temp_dir.h"

namespace kf::platform {
namespace {

using kf::win::narrow;
using kf::win::widen;
using namespace std::chrono_literals;

// Adds the process id so that test processes running side by side use different names.
std::wstring unique(const std::wstring& what) {
    return L"kf-" + what + L"-" + std::to_wstring(::GetCurrentProcessId());
}

// The string value `name` ("" for the default) of root\path, or "<none>".
std::wstring read_string(HKEY root, const std::wstring& path, const wchar_t* name) {
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    DWORD type = 0;
    if (::RegGetValueW(root, path.c_str(), name, RRF_RT_ANY, &type, buf, &size) != ERROR_SUCCESS || type != REG_SZ)
        return L"<none>";
    // `size` counts bytes, so it is divided by the character width; trailing NULs are then
    // stripped, so an empty string value compares equal to L"".
    std::wstring value(buf, size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return value;
}

// Returns the key's last write time, or a zero FILETIME when the key cannot be opened.
FILETIME last_written(HKEY root, const std::wstring& path) {
    FILETIME t{};
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, &t);
        ::RegCloseKey(key);
    }
    return t;
}

// Registers the link scheme, then checks that a second registration with unchanged data leaves the
// command key's write time alone, and that a new program path replaces the command.
TEST(WindowsLinkScheme, RegistersTheSchemeForTheUserAndRewritesOnlyWhatChanged) {
    // A private place stands for Software\Classes: the round trip touches no real handler.
    const std::wstring classes = L"Software\\" + unique(L"classes");
    const std::wstring base = classes + L"\\kelpford";
    const std::wstring program = L"C:\\Program Files\\Kelpford\\kelpford.exe";
    ASSERT_TRUE(win::register_url_scheme(HKEY_CURRENT_USER, classes, L"kelpford", L"Kelpford", program));
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, base, nullptr), L"URL:Kelpford");
    // "URL Protocol" must exist and be empty; its presence alone is what is checked.
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, base, L"URL Protocol"), L"");
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, base + L"\\DefaultIcon", nullptr),
              L"\"C:\\Program Files\\Kelpford\\kelpford.exe\",0");
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, base + L"\\shell\\open\\command", nullptr),
              L"\"C:\\Program Files\\Kelpford\\kelpford.exe\" \"%1\"");

    // Registered as it would be left: nothing is written again.
    const FILETIME before = last_written(HKEY_CURRENT_USER, base + L"\\shell\\open\\command");
    ::Sleep(50);
    ASSERT_TRUE(win::register_url_scheme(HKEY_CURRENT_USER, classes, L"kelpford", L"Kelpford", program));
    const FILETIME after = last_written(HKEY_CURRENT_USER, base + L"\\shell\\open\\command");
    EXPECT_EQ(::CompareFileTime(&before, &after), 0);

    // Another program (a moved installation) takes the links over.
    ASSERT_TRUE(win::register_url_scheme(HKEY_CURRENT_USER, classes, L"kelpford", L"Kelpford", L"D:\\k.exe"));
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, base + L"\\shell\\open\\command", nullptr), L"\"D:\\k.exe\" \"%1\"");
    ::RegDeleteTreeW(HKEY_CURRENT_USER, classes.c_str());
}

// LOCALAPPDATA is pointed at a temporary folder only while instance_folder runs, so the real
// profile is not touched.
TEST(WindowsInstanceGuard, FolderAndPipeBelongToTheUserAndTheSession) {
    kf::testing::TempDir dir("kf-instance");
    const std::wstring local = (dir.path / L"Local").wstring();
    wchar_t old[MAX_PATH];
    // A zero result means the variable was unset, so afterwards it is removed rather than set to
    // empty text.
    const DWORD had = ::GetEnvironmentVariableW(L"LOCALAPPDATA", old, MAX_PATH);
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
    const auto folder = instance_folder("com.kelpford.test");
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", had ? old : nullptr);
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
    ASSERT_TRUE(folder.has_value());
    // The folder name carries the session id, so each session gets its own folder.
    EXPECT_EQ(folder->filename().wstring(), L"instance-" + std::to_wstring(session));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_directory(*folder, ec));

    // The server name must begin with the given id followed by "-S-1-5-", and end with "-" and the
    // session id.
    const std::string name = instance_server_name(*folder, "com.kelpford.test");
    EXPECT_EQ(name.rfind("com.kelpford.test-S-1-5-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - std::to_string(session).size() - 1), "-" + std::to_string(session)) << name;
}

TEST(WindowsInstanceGuard, SecondProcessReachesTheFirstAndIsKnownAsTheSameUser) {
    // The pipe takes its name from instance_server_name with an empty folder. The server end
    // allows one instance, in byte mode, with blocking calls.
    const std::wstring pipe_name = L"\\\\.\\pipe\\" + widen(instance_server_name({}, narrow(unique(L"guard"))));
    HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                     0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    ProcessSpec spec;
    spec.program = path_to_utf8(test::program_dir() / L"kf_win_child.exe");
    spec.args = {"pipe", narrow(pipe_name)};
    spec.time_limit = 120s;
    // The child runs on another thread because ConnectNamedPipe blocks until the child opens the
    // pipe.
    auto second = std::async(std::launch::async, [&spec] { return run_process(spec); });
    // ERROR_PIPE_CONNECTED means the child connected between creating the pipe and this call, and
    // counts as connected.
    const BOOL connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    ASSERT_TRUE(connected);
    char buf[64];
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(pipe, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "hello\n");
    // The peer check takes the pipe handle as an integer.
    EXPECT_TRUE(local_peer_is_this_user(reinterpret_cast<std::intptr_t>(pipe)));
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(pipe, "ok\n", 3, &written, nullptr));
    // The child must exit with code 0, and its output must be exactly the reply sent over the
    // pipe.
    const ProcessResult r = second.get();
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ok\n");
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(pipe);
    // No pipe, no peer: never taken for the same user.
    HANDLE file = ::CreateFileW(L"NUL", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // A handle to the NUL device has no pipe peer, so it must never count as the same user.
    EXPECT_FALSE(local_peer_is_this_user(reinterpret_cast<std::intptr_t>(file)));
    ::CloseHandle(file);
}

// make_autostart gives the portable switch, which on Windows writes the same quoted Run value with
// --hidden.
TEST(WindowsStartAtLogin, ThePortableSwitchWritesTheRunValueAndFollowsTheProgram) {
    const std::string name = narrow(unique(L"autostart"));
    auto sw = make_autostart("com.kelpford.test", name, "C:\\Kelpford\\kelpford.exe");
    ASSERT_TRUE(sw);
    ASSERT_TRUE(sw->enable());
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, win::kRunKey, widen(name).c_str()),
              L"\"C:\\Kelpford\\kelpford.exe\" --hidden");
    EXPECT_EQ(sw->state(), std::optional<bool>(true));
    // The launcher moved: the entry follows and stays on.
    sw->point_at("D:\\New\\kelpford.exe");
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, win::kRunKey, widen(name).c_str()), L"\"D:\\New\\kelpford.exe\" --hidden");
    EXPECT_EQ(sw->state(), std::optional<bool>(true));
    ASSERT_TRUE(sw->disable());
    EXPECT_EQ(sw->state(), std::optional<bool>(false));
    // Off stays off: pointing elsewhere writes no entry.
    sw->point_at("E:\\kelpford.exe");
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, win::kRunKey, widen(name).c_str()), L"<none>");
    EXPECT_STREQ(autostart_label(), "Start with Windows");
}

// Windows has no desktop notification service on a session bus: the shell shows notifications
// as its tray icon's messages, which the system turns into its own.
TEST(WindowsNotifications, AreTheTrayIconsMessagesNotTheSessionBus) { EXPECT_FALSE(notifications_over_session_bus()); }

// set_environment_variable must change the C runtime's getenv and also what child processes
// inherit; nullopt removes the variable.
TEST(WindowsProgram, EnvironmentReachesGetenvAndChildrenAndCanBeRemoved) {
    const std::string name = narrow(unique(L"VAR"));
    set_environment_variable(name, "Zoë 1");
    const char* seen = std::getenv(name.c_str());
    ASSERT_NE(seen, nullptr);
    ProcessSpec spec;
    spec.program = path_to_utf8(test::program_dir() / L"kf_win_child.exe");
    spec.args = {"env", name};
    spec.time_limit = 120s;
    // The child prints the variable's value; the non-ASCII text must survive the round trip.
    EXPECT_EQ(run_process(spec).out, "Zoë 1");
    set_environment_variable(name, std::nullopt);
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    // Once the variable is removed, the child prints nothing.
    EXPECT_EQ(run_process(spec).out, "");

    EXPECT_EQ(path_from_utf8(own_program_path(nullptr)).parent_path(), test::program_dir());
    EXPECT_EQ(current_process_id(), static_cast<long long>(::GetCurrentProcessId()));
    EXPECT_TRUE(is_runnable_file(spec.program));
    // A directory exists but must not count as runnable.
    EXPECT_FALSE(is_runnable_file(path_to_utf8(test::program_dir())));
}

TEST(WindowsProgram, RunsWorkOnAThreadWithTheStackItAsks) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    // The lambda runs on the new thread, so the stack limits read are that thread's.
    ASSERT_TRUE(run_on_thread_with_stack(8u * 1024u * 1024u, [&] { ::GetCurrentThreadStackLimits(&low, &high); }));
    // GE rather than EQ allows the system to round the reserved stack size upward.
    EXPECT_GE(high - low, 8u * 1024u * 1024u);
}

TEST(WindowsDataProtection, ThePortableEntryProtectsForThisUser) {
    auto protection = make_data_protection();
    ASSERT_TRUE(protection);
    auto blob = protection->protect("a secret");
    ASSERT_TRUE(blob.has_value());
    // The protected blob must not contain the plain text, and it must unprotect back to it
    // exactly.
    EXPECT_EQ(blob->find("a secret"), std::string::npos);
    EXPECT_EQ(protection->unprotect(*blob), std::optional<std::string>("a secret"));
}

}  // namespace
}  // namespace kf::platform
