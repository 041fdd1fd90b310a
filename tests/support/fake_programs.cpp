/*
 * Fakes programs for a test. FakePrograms makes a test folder and puts it first on PATH; the
 * EnvGuard in path_ gives PATH back afterwards. add writes numbered reply files and a reply count,
 * then copies kf_fake_program under the program's name. That name is in the test folder, or for a
 * Windows program with a fixed place, at that place once the real file is moved aside (only under
 * Wine, holding a named mutex). calls reads back the numbered call files the fake wrote. The
 * destructor removes the placed fakes, renames the originals back, deletes the folder and releases
 * the mutex.
 */
#include "support/fake_programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/utf8_path.h"
#include "platform/process.h"
#include "platform/system_programs.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "common/windows/win32.h"
#include "platform/windows/wine.h"
#endif

namespace kf::testing {

namespace {

#ifdef _WIN32
// The separator between PATH entries.
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

// numbered("/d/git", "reply", 2) gives "/d/git.reply.2", the same name the fake builds from its
// own path.
std::string numbered(const std::filesystem::path& file, const std::string& what, std::size_t n) {
    return path_to_utf8(file) + "." + what + "." + std::to_string(n);
}

// The suffix joins the file name itself, not a new path element: "git" with ".replies" gives
// "git.replies".
std::filesystem::path with_suffix(const std::filesystem::path& file, const std::string& suffix) {
    return path_from_utf8(path_to_utf8(file) + suffix);
}

// The fake's own files beside it: replies, their count and the calls it recorded.
void remove_fake(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(with_suffix(file, ".replies"), ec);
    std::filesystem::remove(with_suffix(file, ".act"), ec);
    // Replies are numbered from 0 with no gaps, so the first index without a .code file ends them.
    for (std::size_t i = 0; std::filesystem::exists(path_from_utf8(numbered(file, "reply", i) + ".code")); ++i)
        for (const char* part : {".out", ".err", ".code"})
            std::filesystem::remove(path_from_utf8(numbered(file, "reply", i) + part), ec);
    // remove answers false when nothing was there. The fake takes the lowest free call number, so
    // the first gap ends the calls.
    for (std::size_t n = 0; std::filesystem::remove(path_from_utf8(numbered(file, "call", n)), ec); ++n) {
    }
}

// Added to a real program's name while a fake takes its place.
const char* const kAsideSuffix = ".kf-aside";

}  // namespace

// Each argument ends with a NUL, so "a\0\0b\0" gives {"a", "", "b"}, empty text gives no parts,
// and text after the last NUL is dropped.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

// The fake program is built beside the running test program.
std::filesystem::path fake_program_path() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::filesystem::path(std::wstring(buf, n)).parent_path() / L"kf_fake_program.exe";
#else
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "kf_fake_program";
#endif
}

// The system's message for a missing file, in the same form on both platforms.
std::string no_such_program_text() {
#ifdef _WIN32
    return kf::win::error_text(ERROR_FILE_NOT_FOUND);
#else
    return std::generic_category().message(ENOENT);
#endif
}

// The EnvGuard saves PATH before set_env changes it; an empty old PATH leaves a trailing
// separator.
FakePrograms::FakePrograms() : dir_(make_test_dir("kf-fake-programs")), path_("PATH") {
    if (dir_.empty()) ADD_FAILURE() << "no folder for the fake programs";
    set_env("PATH", (path_to_utf8(dir_) + kPathSeparator + path_.old().value_or("")).c_str());
}

FakePrograms::~FakePrograms() {
    // The fakes go first, so each original is renamed back into a place that is free again.
    for (const auto& file : placed_) remove_fake(file);
    std::error_code ec;
    for (const auto& file : moved_) std::filesystem::rename(with_suffix(file, kAsideSuffix), file, ec);
    std::filesystem::remove_all(dir_, ec);
#ifdef _WIN32
    // Taken at the first move_aside and held until now, so the system places stay taken for the
    // whole test.
    if (places_lock_) {
        ::ReleaseMutex(static_cast<HANDLE>(places_lock_));
        ::CloseHandle(static_cast<HANDLE>(places_lock_));
    }
#endif
}

// Only an absolute result ending in .exe counts as a fixed place. Any other name gets a file in
// the test folder, found through PATH.
std::filesystem::path FakePrograms::file_of(const std::string& name) const {
    const auto fixed = path_from_utf8(platform::system_program_path(name));
    // A Windows program by its fixed place; Linux names them bare, to be found on PATH.
    if (fixed.is_absolute() && fixed.extension() == ".exe") return fixed;
    return dir_ / path_from_utf8(name);
}

void FakePrograms::move_aside(const std::filesystem::path& file) {
    // A file already moved aside holds the fake now or nothing at all, so moving it again could
    // overwrite the saved original.
    if (std::find(moved_.begin(), moved_.end(), file) != moved_.end()) return;
#ifdef _WIN32
    if (!kf::test::under_wine()) {
        ADD_FAILURE() << "the fakes take the places of the system's own programs only in Wine's private prefix, "
                         "never on a real Windows machine: "
                      << path_to_utf8(file);
        return;
    }
    if (!places_lock_) {
        // Named objects are shared by every program of the prefix, other test runs included.
        HANDLE m = ::CreateMutexW(nullptr, FALSE, L"Local\\kf-fake-system-programs");
        // Waits up to 120000 ms, two minutes. An abandoned mutex is still owned after the wait:
        // its last holder ended without releasing it.
        const DWORD got = m ? ::WaitForSingleObject(m, 120000) : WAIT_FAILED;
        if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
            if (m) ::CloseHandle(m);
            ADD_FAILURE() << "another test held the system programs' places for two minutes";
            return;
        }
        places_lock_ = m;
    }
#endif
    std::error_code ec;
    // A missing program is not recorded, so the destructor renames nothing back for it.
    if (!std::filesystem::exists(file, ec)) return;
    std::filesystem::rename(file, with_suffix(file, kAsideSuffix), ec);
    if (ec) ADD_FAILURE() << "could not move " << path_to_utf8(file) << " aside: " << ec.message();
    else moved_.push_back(file);
}

void FakePrograms::hide(const std::string& name) {
    const auto file = file_of(name);
    // A name in the test folder is hidden only while no file of its own is there, so a real
    // program found elsewhere on PATH is a failure.
    if (file.parent_path() == dir_) {
        if (platform::find_program(name)) ADD_FAILURE() << "a real " << name << " is on PATH";
        return;
    }
    move_aside(file);
}

void FakePrograms::add(const std::string& name, const std::vector<FakeReply>& replies) {
    if (replies.empty()) {
        ADD_FAILURE() << name << " needs at least one reply";
        return;
    }
    const auto file = file_of(name);
    // A second add for a place already taken only rewrites the replies.
    if (file.parent_path() != dir_ && std::find(placed_.begin(), placed_.end(), file) == placed_.end()) {
        move_aside(file);
        // The file is still there only when the move failed.
        if (std::filesystem::exists(file)) return;  // could not be moved aside (said so)
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        placed_.push_back(file);
    }
    // The fake answers call n with reply n, and every later call with the last reply.
    for (std::size_t i = 0; i < replies.size(); ++i) {
        write_bytes(path_from_utf8(numbered(file, "reply", i) + ".out"), replies[i].out);
        write_bytes(path_from_utf8(numbered(file, "reply", i) + ".err"), replies[i].err);
        write_bytes(path_from_utf8(numbered(file, "reply", i) + ".code"), std::to_string(replies[i].code));
    }
    write_bytes(path_from_utf8(path_to_utf8(file) + ".replies"), std::to_string(replies.size()));
    std::error_code ec;
    std::filesystem::copy_file(fake_program_path(), file, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) ADD_FAILURE() << "could not copy " << path_to_utf8(fake_program_path()) << ": " << ec.message();
    // owner_all includes the execute bit, which the copy needs on POSIX.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all, ec);
}

void FakePrograms::act(const std::string& name, const std::vector<std::string>& steps, const std::string& action) {
    std::string text;
    for (const auto& step : steps) text += step + "\n";
    // The steps come before the action. The fake stops the steps at the first failure but still
    // runs the action.
    write_bytes(path_from_utf8(path_to_utf8(file_of(name)) + ".act"), text + action + "\n");
}

std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    // Calls are numbered without gaps, so the first missing number ends them.
    for (std::size_t n = 0;; ++n) {
        const auto call = path_from_utf8(numbered(file_of(name), "call", n));
        if (!std::filesystem::exists(call)) break;
        out.push_back(split_nul(read_bytes(call)));
    }
    return out;
}

std::vector<std::string> FakePrograms::args(const std::string& name) const {
    auto all = calls(name);
    // The call with the highest number, which is the latest one recorded.
    return all.empty() ? std::vector<std::string>{} : all.back();
}

bool FakePrograms::ran(const std::string& name) const { return !calls(name).empty(); }

}  // namespace kf::testing
