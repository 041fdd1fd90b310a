// A small Windows program for the runner's tests. What it does is chosen by its first
// argument:
//   args            writes each argument after the first, as UTF-8, each followed by a NUL
//   exit N          ends with exit code N
//   out N / err N   writes N bytes ('o' / 'e') to standard output / error
//   both N          writes N bytes to each, interleaved in small pieces
//   stdin           reads standard input to its end and writes how many bytes came
//   env NAME        writes the variable's value (UTF-8)
//   cwd             writes the current folder (UTF-8)
//   sleep MS        sleeps
//   tree FILE MS    starts a copy of itself as `sleep MS`, writes the copy's process id to
//                   FILE, then sleeps MS itself
//   holdpipe MS     starts a copy as `sleep MS` that inherits the output pipe, then ends
//   pipe NAME       connects to the named pipe NAME, writes "hello\n" and writes what it answers
//   leave FILE MS   starts a copy as `sleep MS`, writes its process id to FILE, then ends
//                   at once with code 0
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/windows/win32.h"

namespace {

void write(HANDLE h, const std::string& s) {
    DWORD n = 0;
    std::size_t off = 0;
    while (off < s.size() && ::WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &n, nullptr)) off += n;
}

HANDLE start_copy(const std::wstring& ms, bool inherit) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + ms;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr, &si, &pi)) return nullptr;
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argc < 2) return 100;
    const std::wstring mode = argv[1];
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    auto num = [&](int i) { return i < argc ? std::stoll(argv[i]) : 0LL; };

    if (mode == L"args") {
        std::string all;
        for (int i = 2; i < argc; ++i) {
            all += kf::win::narrow(argv[i]);
            all.push_back('\0');
        }
        write(out, all);
    } else if (mode == L"exit") {
        return static_cast<int>(num(2));
    } else if (mode == L"out" || mode == L"err") {
        write(mode == L"out" ? out : err, std::string(static_cast<std::size_t>(num(2)), mode == L"out" ? 'o' : 'e'));
    } else if (mode == L"both") {
        const long long n = num(2);
        for (long long done = 0; done < n; done += 4096) {
            const auto k = static_cast<std::size_t>(std::min<long long>(4096, n - done));
            write(out, std::string(k, 'o'));
            write(err, std::string(k, 'e'));
        }
    } else if (mode == L"stdin") {
        HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        char buf[4096];
        DWORD n = 0;
        long long total = 0;
        while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) total += n;
        write(out, std::to_string(total));
    } else if (mode == L"env") {
        write(out, kf::win::env(argc > 2 ? argv[2] : L""));
    } else if (mode == L"cwd") {
        wchar_t buf[MAX_PATH];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
        write(out, kf::win::narrow(std::wstring(buf, n)));
    } else if (mode == L"sleep") {
        ::Sleep(static_cast<DWORD>(num(2)));
    } else if (mode == L"tree" || mode == L"leave") {
        HANDLE child = start_copy(argc > 3 ? argv[3] : L"0", false);
        if (!child) return 101;
        const std::string pid = std::to_string(::GetProcessId(child));
        HANDLE f = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        write(f, pid);
        ::CloseHandle(f);
        if (mode == L"tree") ::Sleep(static_cast<DWORD>(num(3)));
    } else if (mode == L"pipe") {
        // A second start's side of the single-instance guard: connects to the named pipe,
        // writes a line and waits for the answer, which it prints.
        if (argc < 3 || !::WaitNamedPipeW(argv[2], 60'000)) return 102;
        HANDLE pipe = ::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return 103;
        write(pipe, "hello\n");
        char buf[64];
        DWORD n = 0;
        if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr)) n = 0;
        ::CloseHandle(pipe);
        write(out, std::string(buf, n));
    } else if (mode == L"holdpipe") {
        if (!start_copy(argc > 2 ? argv[2] : L"0", true)) return 101;
        write(out, "parent done");
    } else {
        return 100;
    }
    return 0;
}
