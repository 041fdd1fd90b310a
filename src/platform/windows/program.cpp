// This program as Windows sees it.
#include "platform/program.h"

#include <windows.h>
#include <process.h>

#include <cstdlib>
#include <vector>

#include "common/utf8_path.h"
#include "common/windows/win32.h"
#include "platform/windows/command_line.h"

namespace kf::platform {

std::string own_program_path(const char* argv0) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return argv0 ? argv0 : "kelpford";
        if (n < buf.size()) return path_to_utf8(std::filesystem::path(buf.substr(0, n)));
        buf.resize(buf.size() * 2);
    }
}

long long current_process_id() { return static_cast<long long>(::GetCurrentProcessId()); }

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    // Through the C runtime, which passes it on to the system's own copy: getenv and the
    // children see the same.
    const std::wstring w = kf::win::widen(name);
    ::_wputenv_s(w.c_str(), value ? kf::win::widen(*value).c_str() : L"");
}

bool is_runnable_file(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesW(path_from_utf8(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

void replace_program(const std::string& program, char** argv) {
    std::vector<std::wstring> args;
    for (char** a = argv && argv[0] ? argv + 1 : argv; a && *a; ++a) args.push_back(kf::win::widen(*a));
    const std::wstring exe = path_from_utf8(program).wstring();
    std::wstring line = win::command_line(exe, args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(code));
}

namespace {
unsigned __stdcall run_function(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
}

std::function<void()>* g_end_handler = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    if (!g_end_handler) return FALSE;
    (*g_end_handler)();
    // After a close, log-off or shut-down event the system ends the process as soon as this
    // returns: the program's own end must come first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
    return TRUE;
}
}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    const auto handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_function,
                                         const_cast<std::function<void()>*>(&fn), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                         nullptr);
    if (handle == 0) return false;
    // _beginthreadex hands the thread's handle back as an integer.
    auto* const thread = reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return true;
}

void on_end_request(std::function<void()> handler) {
    g_end_handler = new std::function<void()>(std::move(handler));  // lives as long as the process
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace kf::platform
