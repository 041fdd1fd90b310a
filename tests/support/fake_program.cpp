// A stand-in for a program the code under test starts. Tests (through FakePrograms) put
// copies of it under the names of the programs they replace; a copy learns what to do from
// files beside it that carry its own file name:
//   <name>.replies                  how many replies there are
//   <name>.reply.<i>.out/.err/.code what the i-th call writes and the code it ends with; calls
//                                   past the last reply get the last one again
// and it writes the arguments of each call, each followed by a NUL, to <name>.call.<n>.
// "<name>.act", when present, makes it act on the paths it is handed (see act() below).
// Written in C++ rather than as a shell script so the same fakes work on Windows.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "common/windows/win32.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path with_suffix(const fs::path& self, const std::string& suffix) {
    fs::path out = self;
    out += suffix;
    return out;
}

// Creates the next free call file (made exclusively, so calls at the same moment each get
// their own number) and writes the arguments to it; returns the call's number.
std::size_t record_call(const fs::path& self, const std::string& args) {
    for (std::size_t n = 0;; ++n) {
        const fs::path file = with_suffix(self, ".call." + std::to_string(n));
#ifdef _WIN32
        HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            return n;
        }
        DWORD written = 0;
        ::WriteFile(h, args.data(), static_cast<DWORD>(args.size()), &written, nullptr);
        ::CloseHandle(h);
#else
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return n;
        }
        std::size_t off = 0;
        while (off < args.size()) {
            const ssize_t w = ::write(fd, args.data() + off, args.size() - off);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::close(fd);
#endif
        return n;
    }
}

std::string env_text(const std::string& name) {
#ifdef _WIN32
    return kf::win::env(kf::win::widen(name).c_str());
#else
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
#endif
}

fs::path utf8_path(const std::string& text) {
#ifdef _WIN32
    return fs::path(kf::win::widen(text));
#else
    return fs::path(text);
#endif
}

std::string utf8_of(const fs::path& p) {
#ifdef _WIN32
    return kf::win::narrow(p.wstring());
#else
    return p.string();
#endif
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The file's name and content, and those of every file below a folder, in name order.
void read_into(const fs::path& p, const std::string& shown, std::string& out) {
    if (fs::is_directory(p)) {
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator(p)) entries.push_back(e.path());
        std::sort(entries.begin(), entries.end());
        for (const auto& e : entries) read_into(e, shown + "/" + utf8_of(e.filename()), out);
        return;
    }
    out += shown + "\n" + read_all(p) + "\n";
}

// Acts on the paths the program is handed, as the program it stands in for would, when
// "<name>.act" says so; its lines:
//   move FROM TO | mkdir DIR | write FILE TEXT   what another program does at that moment;
//                                                the first step that fails ends the steps
//   pack PATHS_VAR DEST_VAR                      reads every file of the paths in PATHS_VAR
//                                                (one a line, folders walked) and writes each
//                                                one's name and content to the new file DEST_VAR
//   bin PATHS_VAR FOLDER                         moves each of those paths into FOLDER
// Answers false (having said why) when packing or moving failed.
bool act(const fs::path& self) {
    const fs::path file = with_suffix(self, ".act");
    if (!fs::exists(file)) return true;
    bool stepping = true;
    for (const auto& line : lines_of(read_all(file))) {
        std::istringstream words(line);
        std::string verb, a, b;
        words >> verb >> a;
        std::getline(words >> std::ws, b);
        std::error_code ec;
        if (verb == "move" || verb == "mkdir" || verb == "write") {
            if (!stepping) continue;
            if (verb == "move") fs::rename(utf8_path(a), utf8_path(b), ec);
            else if (verb == "mkdir") stepping = fs::create_directory(utf8_path(a), ec);
            else stepping = static_cast<bool>(std::ofstream(utf8_path(a), std::ios::binary) << b);
            if (ec) stepping = false;
        } else if (verb == "pack") {
            const fs::path dest = utf8_path(env_text(b));
            if (fs::exists(dest)) {
                std::fputs("kf_fake_program: the archive already exists\n", stderr);
                return false;
            }
            std::string packed;
            for (const auto& p : lines_of(env_text(a))) {
                const fs::path item = utf8_path(p);
                if (!fs::exists(item)) {
                    std::fprintf(stderr, "kf_fake_program: %s is not there\n", p.c_str());
                    return false;
                }
                read_into(item, utf8_of(item.filename()), packed);
            }
            std::ofstream(dest, std::ios::binary) << packed;
        } else if (verb == "bin") {
            for (const auto& p : lines_of(env_text(a))) {
                const fs::path item = utf8_path(p);
                fs::rename(item, utf8_path(b) / item.filename(), ec);
                if (ec) {
                    std::fprintf(stderr, "kf_fake_program: %s could not be moved\n", p.c_str());
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path self;
    std::string args;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    wchar_t buf[MAX_PATH];
    const DWORD len = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    self = fs::path(std::wstring(buf, len));
    int wargc = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
    for (int i = 1; i < wargc; ++i) {
        args += kf::win::narrow(wargv[i]);
        args.push_back('\0');
    }
    ::LocalFree(wargv);
    // The replies are bytes: no newline translation on the way out.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
#else
    std::error_code ec;
    self = fs::read_symlink("/proc/self/exe", ec);
    for (int i = 1; i < argc; ++i) {
        args += argv[i];
        args.push_back('\0');
    }
#endif
    const std::size_t n = record_call(self, args);
    if (!act(self)) return 1;
    std::size_t replies = 0;
    try {
        replies = std::stoul(read_all(with_suffix(self, ".replies")));
    } catch (const std::exception&) {
    }
    if (replies == 0) {
        std::fputs("kf_fake_program: no replies prepared beside it\n", stderr);
        return 125;
    }
    const std::size_t i = n < replies ? n : replies - 1;
    const std::string reply = ".reply." + std::to_string(i);
    const std::string out = read_all(with_suffix(self, reply + ".out"));
    const std::string err = read_all(with_suffix(self, reply + ".err"));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
    try {
        return std::stoi(read_all(with_suffix(self, reply + ".code")));
    } catch (const std::exception&) {
        return 125;
    }
}
