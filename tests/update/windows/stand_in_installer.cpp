// A stand-in for a release's installer. Started as an installer, it writes its arguments (one
// a line, UTF-8) to the file that KF_INSTALLER_RECORD names; asked to start the program again
// when done (/R), it starts a copy of itself as the program (`--program`), which writes its
// arguments to the file that KF_PROGRAM_RECORD names. Each record appears whole (written
// aside, then renamed), so a test waiting for it never reads half of one.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "common/windows/win32.h"

namespace {

bool record(const wchar_t* variable, const std::string& text) {
    const std::string target = kf::win::env(variable);
    if (target.empty()) return false;
    const std::wstring path = kf::win::widen(target);
    const std::wstring part = path + L".part";
    kf::win::Handle f(::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD n = 0;
    if (!f.valid() || !::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) ||
        n != text.size())
        return false;
    f.reset();
    return ::MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::string args;
    bool restart = false;
    for (int i = 1; i < argc; ++i) {
        args += kf::win::narrow(argv[i]) + "\n";
        if (std::wstring(argv[i]) == L"/R") restart = true;
    }
    if (argc >= 2 && std::wstring(argv[1]) == L"--program") return record(L"KF_PROGRAM_RECORD", args) ? 0 : 1;
    if (!record(L"KF_INSTALLER_RECORD", args)) return 1;
    if (!restart) return 0;
    wchar_t self[MAX_PATH];
    const DWORD len = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self, len) + L"\" --program";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;
}
