#pragma once
// Test helpers for the Windows code: whether the tests run under Wine (which lacks some of
// what a real Windows machine does), and the folder of the running test program.
#include <windows.h>

#include <filesystem>

namespace kf::test {

inline bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::filesystem::path program_dir() {
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

}  // namespace kf::test
