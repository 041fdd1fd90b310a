// Child processes against real programs: sh, sleep, cat, head.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kf::platform {
namespace {

using namespace std::chrono_literals;
using Status = ProcessResult::Status;
namespace fs = std::filesystem;

ProcessSpec sh(std::string script) {
    ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", std::move(script)};
    return spec;
}

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// True while the process exists and is not a zombie waiting for a parent that never reaps.
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool wait_until_dead(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!process_alive(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return !process_alive(pid);
}

using kf::testing::TempDir;

// The limit only bounds a failure: a loaded machine may take seconds to start a shell.
pid_t read_pid(const fs::path& file, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(Process, ExitCodesAndSignalsAreReported) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        auto r = run_process(sh(c.script));
        ASSERT_EQ(r.status, Status::Exited) << c.script;
        EXPECT_EQ(r.exit_code, c.code) << c.script;
        EXPECT_EQ(r.out, "") << c.script;
        EXPECT_EQ(r.err, "") << c.script;
    }
}

TEST(Process, ArgumentsArriveUnchanged) {
    ProcessSpec spec;
    spec.program = "printf";
    spec.args = {"[%s]\\n", "two words", "\"quoted\"", "$(echo no);`x`", "", "back\\slash", "'single'"};
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, "[two words]\n[\"quoted\"]\n[$(echo no);`x`]\n[]\n[back\\slash]\n['single']\n");
}

TEST(Process, BothStreamsAreDrainedTogether) {
    // Each stream gets more than a pipe holds, written at the same time: reading one stream
    // after the other would leave the child blocked for ever.
    auto spec = sh("head -c 3000000 /dev/zero >&2 & head -c 2500000 /dev/zero; wait");
    spec.time_limit = 20s;
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out.size(), 2500000u);
    EXPECT_EQ(r.err.size(), 3000000u);
    EXPECT_FALSE(r.out_cut);
    EXPECT_FALSE(r.err_cut);
}

TEST(Process, EachStreamIsCutAtItsLimitAndSaysSo) {
    auto spec = sh("head -c 5000 /dev/zero; head -c 20 /dev/zero >&2");
    spec.capture_limit = 1000;
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 0);  // the child was never blocked by the cut
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.out_cut);
    EXPECT_EQ(r.err.size(), 20u);
    EXPECT_FALSE(r.err_cut);
}

TEST(Process, DefaultCapIsSixteenMebibytes) {
    auto spec = sh("head -c 17000000 /dev/zero");
    spec.time_limit = 20s;
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out.size(), kDefaultCaptureLimit);
    EXPECT_TRUE(r.out_cut);
}

// A fast writer hands its reader a mebibyte per wake-up, not 64 KiB: both captured streams
// are pipes of that size (asked of the pipe itself, through the child's descriptors).
TEST(Process, CapturedStreamsAreLargePipes) {
    ProcessSpec spec;
    spec.program = "perl";
    spec.args = {"-e", "print fcntl(STDOUT, 1032, 0); print STDERR fcntl(STDERR, 1032, 0)"};  // F_GETPIPE_SZ
    spec.time_limit = 20s;
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, "1048576");
    EXPECT_EQ(r.err, "1048576");
}

TEST(Process, StandardInputIsEmpty) {
    ProcessSpec spec;
    spec.program = "cat";
    spec.args = {};
    // A cat waiting for input would run into the limit and come back timed out.
    spec.time_limit = 20s;
    auto start = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(elapsed_since(start), 10s);
}

TEST(Process, MissingProgramCannotStart) {
    for (std::string name : {"kf-no-such-program.exe", "/nonexistent/kf-prog", "relative/kf-prog"}) {
        ProcessSpec spec;
        spec.program = name;
        auto r = run_process(spec);
        EXPECT_EQ(r.status, Status::StartFailed) << name;
        EXPECT_EQ(r.sys_errno, ENOENT) << name;
        EXPECT_EQ(r.error_text, "No such file or directory") << name;
    }
}

TEST(Process, CurrentFolderIsNeverSearched) {
    TempDir dir;
    fs::path planted = dir.path / "kf-planted";
    {
        std::ofstream f(planted);
        f << "#!/bin/sh\necho planted\n";
    }
    fs::permissions(planted, fs::perms::owner_all);
    auto old_cwd = fs::current_path();
    std::string old_path = std::getenv("PATH");
    fs::current_path(dir.path);
    ::setenv("PATH", (std::string(".:") + ":" + old_path).c_str(), 1);
    ProcessSpec spec;
    spec.program = "kf-planted";
    auto r = run_process(spec);
    ::setenv("PATH", old_path.c_str(), 1);
    fs::current_path(old_cwd);
    EXPECT_EQ(r.status, Status::StartFailed);
    EXPECT_EQ(find_program("kf-planted"), std::nullopt);
}

TEST(Process, EnvironmentPairsAddAndReplace) {
    ::setenv("KF_PROCESS_TEST_OLD", "inherited", 1);
    ::setenv("KF_PROCESS_TEST_KEEP", "kept", 1);
    auto spec = sh("printf '%s|%s|%s' \"$KF_PROCESS_TEST_OLD\" \"$KF_PROCESS_TEST_NEW\" \"$KF_PROCESS_TEST_KEEP\"");
    spec.env = {{"KF_PROCESS_TEST_OLD", "replaced"}, {"KF_PROCESS_TEST_NEW", "a b=c"}};
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, "replaced|a b=c|kept");
}

TEST(Process, WorkingFolderIsUsed) {
    TempDir dir;
    auto spec = sh("pwd -P");
    spec.working_dir = dir.path.string();
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, fs::canonical(dir.path).string() + "\n");
}

TEST(Process, NoOtherDescriptorIsInherited) {
    // A descriptor this program left inheritable must not reach the child.
    int opened = ::open("/dev/null", O_RDONLY);
    int fd = ::dup2(opened, 57);  // dup2 leaves it inheritable
    ::close(opened);
    ASSERT_EQ(fd, 57);
    auto r = run_process(sh("ls /proc/self/fd"));
    ::close(fd);
    ASSERT_EQ(r.status, Status::Exited);
    // ls itself opens one descriptor to read the folder; only 0, 1, 2 and that may show.
    std::istringstream in(r.out);
    std::string entry;
    int count = 0;
    while (in >> entry) {
        ++count;
        EXPECT_NE(entry, std::to_string(fd));
    }
    EXPECT_LE(count, 4);
}

TEST(Process, DiscardedStreamGoesNowhere) {
    auto spec = sh("echo out; echo err >&2");
    spec.stderr_mode = StreamMode::Discard;
    auto r = run_process(spec);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "");
}

TEST(Process, OverrunKillsTheWholeTree) {
    TempDir dir;
    auto pid_file = dir.path / "grandchild.pid";
    auto spec = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo partial; sleep 30");
    spec.time_limit = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    auto took = elapsed_since(start);
    EXPECT_EQ(r.status, Status::TimedOut);
    EXPECT_EQ(r.out, "");  // partial output is dropped
    EXPECT_GE(took, 300ms);
    // Well short of the children's 30 s, with room for a loaded machine.
    EXPECT_LT(took, 10s);
    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(wait_until_dead(grandchild, 10s));
}

TEST(Process, GrandchildHoldingThePipeDoesNotHoldTheCall) {
    auto spec = sh("sleep 30 & echo $!; echo done");
    spec.time_limit = 10s;
    auto start = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    auto took = elapsed_since(start);
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 0);
    // Well short of the grandchild's 30 s, with room for a loaded machine.
    EXPECT_LT(took, spec.reader_grace + 10s);
    std::istringstream in(r.out);
    pid_t grandchild = 0;
    std::string done;
    in >> grandchild >> done;
    EXPECT_EQ(done, "done");  // what was written before the child ended is all there
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
}

TEST(Process, CancelFromAnotherThreadKillsTheTree) {
    TempDir dir;
    auto pid_file = dir.path / "grandchild.pid";
    ProcessControl control;
    auto spec = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30");
    std::thread canceller([&] {
        read_pid(pid_file);
        control.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = run_process(spec, &control);
    canceller.join();
    EXPECT_EQ(r.status, Status::Cancelled);
    EXPECT_LT(elapsed_since(start), 15s);
    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(wait_until_dead(grandchild, 10s));

    // A cancelled control starts nothing more.
    auto again = run_process(sh("exit 0"), &control);
    EXPECT_EQ(again.status, Status::Cancelled);
}

TEST(Process, KillAllEndsRunningChildren) {
    ProcessResult r;
    std::thread runner([&] { r = run_process(sh("sleep 30")); });
    // Keep asking until the child is registered and killed.
    // Short of the child's own 30 s, so a kill that never lands still fails the test.
    auto until = std::chrono::steady_clock::now() + 20s;
    std::atomic<bool> done{false};
    std::thread killer([&] {
        while (!done && std::chrono::steady_clock::now() < until) {
            kill_all_child_processes();
            std::this_thread::sleep_for(20ms);
        }
    });
    runner.join();
    done = true;
    killer.join();
    EXPECT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
}

}  // namespace
}  // namespace kf::platform

namespace kf::platform {
namespace {

TEST(Process, AfterANormalExitTheProgramsGroupEndsToo) {
    TempDir dir;
    auto pid_file = dir.path / "grandchild.pid";
    auto r = run_process(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done"));
    ASSERT_EQ(r.status, Status::Exited);
    EXPECT_EQ(r.out, "done\n");
    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(wait_until_dead(grandchild, 10s));
}

// A descendant that leaves the program's group and session, with the program still running
// or already gone from between them, is ended at a time-out and at a cancel alike.
TEST(Process, DescendantsThatCalledSetsidCannotOutliveATimeOutOrACancel) {
    struct Case {
        const char* what;
        const char* script;  // writes the escaped descendant's pid to $P
    };
    const Case cases[] = {
        {"its own session, parent still running", "setsid sleep 30 & echo $! > \"$P\"; sleep 30"},
        {"its own session, parent gone", "(setsid sleep 30 & echo $! > \"$P\"); sleep 30"},
        {"two levels down, both parents gone", "(sh -c 'setsid sleep 30 & echo $! > \"$P\"' &); sleep 30"},
        // A child belongs to the thread that made it: the walk lists the parent's threads.
        {"made by a second thread of a running parent",
         "perl -e 'use threads; use POSIX; threads->create(sub { my $p = fork(); if (!$p) { POSIX::setsid(); "
         "exec(\"sleep\", \"30\"); } open(my $f, \">\", $ENV{P}); print $f \"$p\\n\"; close $f; sleep 30; "
         "})->detach; sleep 30'"},
    };
    for (bool cancel : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (cancel ? ", cancelled" : ", timed out"));
            TempDir dir;
            auto pid_file = dir.path / "escaped.pid";
            auto spec = sh(c.script);
            spec.env = {{"P", pid_file.string()}};
            ProcessControl control;
            std::thread canceller;
            if (cancel) {
                canceller = std::thread([&] {
                    read_pid(pid_file);
                    control.cancel();
                });
            } else {
                spec.time_limit = 300ms;
            }
            auto start = std::chrono::steady_clock::now();
            auto r = run_process(spec, &control);
            if (canceller.joinable()) canceller.join();
            EXPECT_EQ(r.status, cancel ? Status::Cancelled : Status::TimedOut);
            EXPECT_LT(elapsed_since(start), 15s);
            pid_t escaped = read_pid(pid_file);
            ASSERT_GT(escaped, 0);
            EXPECT_TRUE(wait_until_dead(escaped, 10s));
        }
    }
}

TEST(Process, AProgramThatCannotBeExecutedCannotStart) {
    TempDir dir;
    auto script = dir.path / "not-runnable";
    std::ofstream(script) << "#!/nonexistent/interpreter\n";
    fs::permissions(script, fs::perms::owner_all);
    ProcessSpec spec;
    spec.program = script.string();
    auto r = run_process(spec);
    EXPECT_EQ(r.status, Status::StartFailed);
    EXPECT_EQ(r.sys_errno, ENOENT);
    spec.working_dir = (dir.path / "missing").string();
    spec.program = "sh";
    spec.args = {"-c", "exit 0"};
    EXPECT_EQ(run_process(spec).status, Status::StartFailed);
}

}  // namespace
}  // namespace kf::platform
