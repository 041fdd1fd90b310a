// The Windows runner against a real child program (kf_win_child.exe, beside the tests).
#include "platform/process.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8_path.h"
#include "common/windows/win32.h"
#include "platform/windows/wine.h"
#include "support/fake_programs.h"

namespace kf::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Status = ProcessResult::Status;
namespace fs = std::filesystem;

// Runs the process runner against a real helper program, kf_win_child.exe, found in the test
// program's folder, whose first argument picks what it does. spec_of builds a ProcessSpec for that
// helper; each test then sets a capture limit, stream modes, environment pairs, a working folder,
// a time limit or a ProcessControl, and checks the returned status, captured streams and cut
// flags. The tree tests have the helper write a grandchild's process id to a file in a TempDir;
// the test reads it back and uses ends_within to confirm that the grandchild ended too.
std::string child() { return path_to_utf8(test::program_dir() / L"kf_win_child.exe"); }

// The first element of args is the helper's mode, and the rest are that mode's arguments.
ProcessSpec spec_of(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = child();
    spec.args = std::move(args);
    return spec;
}

using kf::testing::split_nul;

// Whole milliseconds, truncated, so a bound such as 10s is compared against a slightly smaller
// value.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// Waits for the process of that id to be gone; true when it is.
bool ends_within(DWORD pid, DWORD ms) {
    // Only SYNCHRONIZE is asked for, which is all that waiting needs; any failure to open counts
    // as gone, so the result is true for an id that cannot be opened.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;  // already gone
    // WAIT_TIMEOUT and WAIT_FAILED both give false.
    const bool gone = ::WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return gone;
}

// The folder name joins this process's id with the tick count, so test programs running at once
// get separate folders.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               (L"kf-winproc-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64()));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when a file inside cannot be
        // removed.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(WindowsProcess, ArgumentsArriveUnchanged) {
    // Each argument goes through the command line and the child's own splitting.
    const std::vector<std::string> args = {"plain",
                                           "two words",
                                           "",
                                           "tab\there",
                                           "quote\"inside",
                                           "\"",
                                           "back\\slash",
                                           "trailing\\",
                                           "trailing two\\\\",
                                           "\\\"",
                                           "a\\\\\"b c",
                                           "new\nline",
                                           "Zo\xc3\xab \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac",
                                           "%PATH%",
                                           "^&|<>()",
                                           "C:\\Program Files\\x\\",
                                           "--flag=va lue"};
    // The helper writes each argument after "args" with a NUL after it, so split_nul gives back
    // exactly the list, and the empty string shows up as an empty element.
    std::vector<std::string> all = {"args"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = run_process(spec_of(all));
    ASSERT_EQ(r.status, Status::Exited) << r.error_text;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(split_nul(r.out), args);
}

TEST(WindowsProcess, ExitCodesAreReported) {
    // 1000 does not fit in a byte, so its result shows the exit code is reported whole.
    for (int code : {0, 1, 42, 255, 1000}) {
        auto r = run_process(spec_of({"exit", std::to_string(code)}));
        ASSERT_EQ(r.status, Status::Exited) << code;
        EXPECT_EQ(r.exit_code, code);
    }
}

TEST(WindowsProcess, EachStreamIsCutAtItsLimitAndSaysSo) {
    struct Case {
        long long written;
        std::size_t limit;
        bool cut;
    };
    // A stream is cut only when more than the limit arrived: 1000 bytes at a limit of 1000 stay
    // uncut, 1001 are cut, and 0 bytes at a limit of 10 give an empty, uncut stream.
    const Case cases[] = {{1000, 1000, false}, {1001, 1000, true}, {300000, 1000, true}, {0, 10, false}};
    for (const auto& c : cases) {
        // The "both" mode writes 4096-byte pieces alternately to each stream, so 300000 bytes
        // keeps both pipes busy at the same time.
        auto spec = spec_of({"both", std::to_string(c.written)});
        spec.capture_limit = c.limit;
        auto r = run_process(spec);
        ASSERT_EQ(r.status, Status::Exited) << c.written;
        EXPECT_EQ(r.out, std::string(std::min<std::size_t>(c.limit, c.written), 'o')) << c.written;
        EXPECT_EQ(r.err, std::string(std::min<std::size_t>(c.limit, c.written), 'e')) << c.written;
        EXPECT_EQ(r.out_cut, c.cut) << c.written;
        EXPECT_EQ(r.err_cut, c.cut) << c.written;
    }
}

TEST(WindowsProcess, DefaultCapIsSixteenMebibytes) {
    // Only standard output gets bytes, five past the default cap, so standard error must stay
    // empty and uncut.
    auto r = run_process(spec_of({"out", std::to_string(kDefaultCaptureLimit + 5)}));
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out.size(), kDefaultCaptureLimit);
    EXPECT_TRUE(r.out_cut);
    EXPECT_FALSE(r.err_cut);
}

TEST(WindowsProcess, StandardInputIsEmptyAndDiscardedStreamsGoNowhere) {
    // The helper counts bytes until ReadFile reports the end; "0" means its input was empty and
    // already closed, since an open input would leave it blocked.
    auto r = run_process(spec_of({"stdin"}));
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, "0");

    auto spec = spec_of({"both", "5000"});
    // Discarding standard output must leave standard error captured in full.
    spec.stdout_mode = StreamMode::Discard;
    r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(5000, 'e'));
}

TEST(WindowsProcess, ProgramsThatCannotStart) {
    TempDir dir;
    const fs::path batch = dir.path / L"run.bat";
    HANDLE f = ::CreateFileW(batch.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ::CloseHandle(f);
    // Every entry must fail both in run_process and in find_program.
    const std::string cases[] = {
        "kf-no-such-program-anywhere",  // not on PATH
        "kf_win_child.exe",             // only in a folder that is not on PATH
        ".\\kf_win_child.exe",          // relative: never the current folder
        path_to_utf8(dir.path / L"missing.exe"),
        path_to_utf8(batch),  // a batch file would be read by cmd.exe's rules
        "",
    };
    ::SetCurrentDirectoryW(test::program_dir().c_str());
    // The current folder holds kf_win_child.exe at this point, so the bare and relative names can
    // fail only if that folder is never searched.
    for (const auto& program : cases) {
        ProcessSpec spec;
        spec.program = program;
        auto r = run_process(spec);
        EXPECT_EQ(r.status, Status::StartFailed) << program;
        EXPECT_FALSE(r.error_text.empty()) << program;
        EXPECT_FALSE(find_program(program)) << program;
    }
    // A bare name is found in the PATH's folders, with ".exe" added.
    auto found = find_program("cmd");
    // "cmd" has no extension and no folder, so this result shows both the PATH search and the
    // added ".exe".
    ASSERT_TRUE(found);
    EXPECT_TRUE(path_from_utf8(*found).is_absolute());
}

TEST(WindowsProcess, EnvironmentPairsAndWorkingFolder) {
    TempDir dir;
    // A non-ASCII letter and a space in the folder name check the UTF-8 path on its way to the
    // child.
    const fs::path folder = dir.path / L"Zo\u00eb folder";
    fs::create_directories(folder);
    auto spec = spec_of({"env", "KF_TEST_VALUE"});
    // The space and the '=' inside the value must arrive unchanged.
    spec.env = {{"KF_TEST_VALUE", "caf\xc3\xa9 = 1"}};
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, "caf\xc3\xa9 = 1");

    // A pair replaces the inherited variable whatever the letter case of its name.
    ::SetEnvironmentVariableW(L"KF_TEST_CASE", L"inherited");
    spec = spec_of({"env", "KF_TEST_CASE"});
    spec.env = {{"kf_test_case", "replaced"}};
    r = run_process(spec);
    EXPECT_EQ(r.out, "replaced");
    ::SetEnvironmentVariableW(L"KF_TEST_CASE", nullptr);

    spec = spec_of({"cwd"});
    spec.working_dir = path_to_utf8(folder);
    r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    // The helper's UTF-8 output is turned back into a path and compared with the folder that was
    // created.
    EXPECT_EQ(path_from_utf8(r.out), folder);
}

TEST(WindowsProcess, OverrunKillsTheWholeTree) {
    TempDir dir;
    const fs::path pid_file = dir.path / L"grandchild.pid";
    // The child sleeps 30 s and its grandchild does too, so the run can end within 10 s only
    // through the 800 ms limit killing both.
    auto spec = spec_of({"tree", path_to_utf8(pid_file), "30000"});
    spec.time_limit = 800ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_LT(since(start), 10s);
    EXPECT_EQ(r.out, "");
    std::string pid;
    std::string error;
    HANDLE f = ::CreateFileW(pid_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << "the child never started its grandchild";
    char buf[32];
    DWORD n = 0;
    ::ReadFile(f, buf, sizeof buf, &n, nullptr);
    ::CloseHandle(f);
    pid.assign(buf, n);
    ASSERT_FALSE(pid.empty());
    // The grandchild gets 5 s after the run returns to be gone.
    EXPECT_TRUE(ends_within(static_cast<DWORD>(std::stoul(pid)), 5000)) << "grandchild " << pid << " outlived the kill";
}

// The process id a child wrote to `file`; 0 when there is none.
DWORD pid_in(const fs::path& file) {
    // Gives 0 when the file is missing or empty.
    HANDLE f = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    char buf[32];
    DWORD n = 0;
    ::ReadFile(f, buf, sizeof buf, &n, nullptr);
    ::CloseHandle(f);
    return n ? static_cast<DWORD>(std::stoul(std::string(buf, n))) : 0;
}

TEST(WindowsProcess, LeftoversEndWhenTheChildEndsByItself) {
    TempDir dir;
    const fs::path pid_file = dir.path / L"grandchild.pid";
    // The child ends at once with code 0 while its grandchild would sleep 60 s, so the 15 s wait
    // below passes only if the run ended the grandchild.
    auto r = run_process(spec_of({"leave", path_to_utf8(pid_file), "60000"}));
    ASSERT_EQ(r.status, Status::Exited) << r.error_text;
    EXPECT_EQ(r.exit_code, 0);
    const DWORD pid = pid_in(pid_file);
    ASSERT_NE(pid, 0u) << "the child never started its grandchild";
    EXPECT_TRUE(ends_within(pid, 15000)) << "grandchild " << pid << " outlived the run";
}

TEST(WindowsProcess, ANulInsideAnArgumentOrTheEnvironmentIsRefused) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        EnvPairs env;
    };
    // Each case puts a NUL into one place; in the value's case an unchecked NUL would split "x"
    // from a second entry, KF_SMUGGLED=1, in the NUL-separated environment block.
    const Case cases[] = {
        {"argument", {"args", "a", "b\0c"s, "d"}, {}},
        {"variable's value", {"env", "KF_NUL_VALUE"}, {{"KF_NUL_VALUE", "x\0KF_SMUGGLED=1"s}}},
        {"variable's name", {"env", "KF_NUL_NAME"}, {{"KF_NUL_NAME\0X"s, "1"}}},
    };
    for (const auto& c : cases) {
        auto spec = spec_of(c.args);
        spec.env = c.env;
        auto r = run_process(spec);
        EXPECT_EQ(r.status, Status::StartFailed) << c.what << ": " << r.out;
        // Each refusal reports the system's text for ERROR_INVALID_PARAMETER.
        EXPECT_EQ(r.error_text, kf::win::error_text(ERROR_INVALID_PARAMETER)) << c.what;
    }
    // The same arguments without the NUL arrive whole.
    auto r = run_process(spec_of({"args", "a", "bc", "d"}));
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(split_nul(r.out), (std::vector<std::string>{"a", "bc", "d"}));
}

TEST(WindowsProcess, CancelFromAnotherThreadKillsTheTree) {
    TempDir dir;
    const fs::path pid_file = dir.path / L"grandchild.pid";
    ProcessControl control;
    std::thread canceller([&] {
        // Waits at most 500 × 10 ms = 5 s for the file to appear, then 100 ms more so the id has
        // been written; if the file never appears, it cancels anyway.
        for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        control.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(spec_of({"tree", path_to_utf8(pid_file), "30000"}), &control);
    canceller.join();
    EXPECT_EQ(r.status, Status::Cancelled);
    EXPECT_LT(since(start), 15s);
    std::string text;
    HANDLE f = ::CreateFileW(pid_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    char buf[32];
    DWORD n = 0;
    ::ReadFile(f, buf, sizeof buf, &n, nullptr);
    ::CloseHandle(f);
    // The grandchild gets 5 s after the cancel to be gone.
    EXPECT_TRUE(ends_within(static_cast<DWORD>(std::stoul(std::string(buf, n))), 5000));
    // Once cancelled, later runs do not start.
    EXPECT_EQ(run_process(spec_of({"exit", "0"}), &control).status, Status::Cancelled);
}

TEST(WindowsProcess, GrandchildHoldingThePipeDoesNotHoldTheCall) {
    auto spec = spec_of({"holdpipe", "4000"});
    // The grandchild sleeps 4000 ms while holding the inherited output pipe; finishing under 3500
    // ms shows reading stopped after the 300 ms grace instead of waiting for the pipe to close.
    spec.reader_grace = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, "parent done");
    EXPECT_LT(since(start), 3500ms);
}

}  // namespace
}  // namespace kf::platform
