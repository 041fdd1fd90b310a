// The program runner against real programs, and PowerShell through a fake on PATH.
#include "actions/runner.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_programs.h"
#include "support/temp_dir.h"

namespace kf::actions {
namespace {

using namespace std::chrono_literals;

ProgramResult sh(const std::string& script, int limit = 10) { return run_program("sh", {"-c", script}, {}, limit); }

TEST(RunProgram, NonZeroCodeIsNotAnError) {
    auto r = sh("exit 3");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().exit_code, 3);
    EXPECT_EQ(r.value().stdout_text, "");
    EXPECT_EQ(r.value().stderr_text, "");
}

TEST(RunProgram, BothStreamsOverOneMebibyteAtOnce) {
    auto r = sh("head -c 1500000 /dev/zero | tr '\\0' e >&2 & head -c 1400000 /dev/zero | tr '\\0' o; wait");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().stdout_text, std::string(1400000, 'o'));
    EXPECT_EQ(r.value().stderr_text, std::string(1500000, 'e'));
}

TEST(RunProgram, InvalidUtf8BecomesReplacementCharacters) {
    auto r = sh(R"(printf 'caf\351 \303\251\n'; printf '\377' >&2)");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().stdout_text, "caf\xEF\xBF\xBD \xC3\xA9\n");
    EXPECT_EQ(r.value().stderr_text, "\xEF\xBF\xBD");
}

TEST(RunProgram, ArgumentsArriveUnchanged) {
    std::vector<std::string> args = {"[%s]", "with space", "\"double\" quotes", "a\\\"b", "$(no) `no`; no"};
    auto r = run_program("printf", args, {}, 10);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().stdout_text, "[with space][\"double\" quotes][a\\\"b][$(no) `no`; no]");
}

TEST(RunProgram, EnvironmentPairsReachTheChild) {
    auto r = run_program("sh", {"-c", "printf %s \"$KP_OUT\""}, {{"KP_OUT", "/tmp/x y"}}, 10);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().stdout_text, "/tmp/x y");
}

TEST(RunProgram, CatReadsNothing) {
    auto r = run_program("cat", {"-"}, {}, 10);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().exit_code, 0);
    EXPECT_EQ(r.value().stdout_text, "");
}

TEST(RunProgram, OverrunIsStoppedSoonAfterTheDeadline) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_program("sleep", {"30"}, {}, 1);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "It took too long and was stopped.");
    EXPECT_EQ(r.kind(), FailKind::TookTooLong);
    EXPECT_GE(took, 1000ms);
    // The runner ends an overrun within 150 ms; a loaded machine (CI may run beside a full CPU
    // load, or under the sanitizers) gets room, but never as long as the child's own 30 s.
    EXPECT_LT(took, 6000ms);
}

// A file of /proc, or "" when it cannot be read: a process that is ending makes reading its
// files fail (which the C++ streams turn into an exception).
std::string proc_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The processes that carry `mark` in their command line (zombies included).
std::vector<int> processes_marked(const std::string& mark) {
    std::vector<int> pids;
    std::error_code ec;  // processes come and go while the folder is read
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        if (proc_file(entry.path() / "cmdline").find(mark) != std::string::npos) {
            pids.push_back(std::atoi(entry.path().filename().c_str()));
        }
    }
    return pids;
}

// Whether process `pid` can still run code of its own: false once it is gone, a zombie, or
// has SIGKILL pending or under way (it then only finishes dying in the kernel).
// The pending signals are read before the state: a process that takes its SIGKILL between the
// two reads no longer shows it pending, but by then it shows as exiting. Read the other way
// round, it could show neither and be counted as running while it was dying.
bool can_still_run(int pid) {
    std::istringstream status(proc_file("/proc/" + std::to_string(pid) + "/status"));
    const std::string stat_line = proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat_line.empty()) return false;  // gone
    // "pid (name) state ppid pgrp session tty tpgid flags ...": read after the name's last ')'.
    const auto name_end = stat_line.rfind(')');
    if (name_end == std::string::npos) return false;  // cut short: the process is going
    std::istringstream fields(stat_line.substr(name_end + 1));
    std::string state;
    long skip = 0;
    unsigned long flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    if (state == "Z" || state == "X" || (flags & kExiting)) return false;
    constexpr unsigned long kSigkill = 1UL << (SIGKILL - 1);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            if (std::strtoul(line.c_str() + 7, nullptr, 16) & kSigkill) return false;
        }
    }
    return true;
}

// How many times longer than its processor time a fixed piece of work takes on this machine
// right now: 1 when the processor is free for it, more the busier the machine is.
double machine_slowness() {
    const auto cpu_now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    constexpr auto kWork = 50ms;
    const auto wall0 = std::chrono::steady_clock::now();
    const auto cpu0 = cpu_now();
    volatile unsigned spin = 0;
    while (cpu_now() - cpu0 < kWork) {
        for (int i = 0; i < 10000; ++i) spin = spin + 1;
    }
    return std::max(1.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0) / kWork);
}

// A perl program that starts `n` children, each with a grandchild in a session of its own,
// writes to $READY how many it saw start; all of them then sleep $HOLD seconds. Every one of
// them carries $MARK in its command line.
std::string descendants_script(int n) {
    return "my $n = " + std::to_string(n) + R"(;
        use POSIX; pipe(R, W); $0 = $ENV{MARK};
        for (1..$n) {
            my $p = fork; die "fork: $!" unless defined $p;
            next if $p;
            close R;
            my $g = fork;
            if (defined $g && !$g) { POSIX::setsid(); syswrite W, "g"; sleep $ENV{HOLD}; POSIX::_exit(0) }
            syswrite W, "c"; sleep $ENV{HOLD}; POSIX::_exit(0);
        }
        close W; my $got = 0;
        while ($got < 2 * $n) { my $r = sysread R, my $buf, 4096; last unless $r; $got += $r }
        open F, ">", $ENV{READY}; print F $got; close F; sleep $ENV{HOLD};
    )";
}

TEST(RunProgram, ThousandsOfDescendantsAreAllEndedSoonAfterTheDeadline) {
    testing::TempDir dir;
    const auto ready = dir.path / "ready";
    const std::string mark = "kf-descendant-" + std::to_string(::getpid());
    EnvPairs env = {{"READY", ready.string()}, {"MARK", mark}, {"HOLD", "0"}};
    // The limit is 2 s where 2,000 processes start in less than half of it; a machine that
    // starts processes slowly (a busy one) gets a limit by which all of them have started.
    const auto t0 = std::chrono::steady_clock::now();
    auto calibration = run_program("perl", {"-e", descendants_script(50)}, env, 120);
    ASSERT_TRUE(calibration.ok()) << calibration.error();
    ASSERT_EQ(calibration.value().exit_code, 0) << calibration.value().stderr_text;
    const auto hundred = std::chrono::steady_clock::now() - t0;
    const int limit_s = std::max(2,
                                 static_cast<int>(std::chrono::ceil<std::chrono::seconds>(hundred * 20 * 2).count()));
    std::cout << "[runner] 100 descendants started and ended in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(hundred).count() << " ms; limit " << limit_s
              << " s\n";
    ASSERT_TRUE(processes_marked(mark).empty());
    std::filesystem::remove(ready);
    env.back().second = "600";

    const double slowness_before = machine_slowness();
    const auto start = std::chrono::steady_clock::now();
    auto r = run_program("perl", {"-e", descendants_script(1000)}, env, limit_s);
    const auto late = std::chrono::steady_clock::now() - start - std::chrono::seconds(limit_s);
    // Every one of them has been killed by the time the call returns: none can run any more
    // (reaping the dying may go on after it).
    const auto marked = processes_marked(mark);
    const auto running = std::count_if(marked.begin(), marked.end(), can_still_run);
    const double slowness = std::max(slowness_before, machine_slowness());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "It took too long and was stopped.");
    std::ifstream in(ready);
    int started = 0;
    in >> started;
    ASSERT_EQ(started, 2000) << "not every descendant was running by the deadline";
    EXPECT_EQ(running, 0) << "of " << marked.size() << " processes still there";
    // 150 ms after the deadline is the promise. Ending 2,000 processes costs the runner 120 to
    // 220 ms of processor time on a small busy virtual machine, and a busy machine gives it a
    // fraction of a processor: the room grows with how much slower work runs on the machine
    // now (others take the processors). Ending them one generation after another, waiting for
    // each to be reaped, took 2.4 to 3.9 s on such a machine. The slowness is sampled before
    // and after, not during, so the room per unit of it is generous (0.6 s per unit failed
    // once in CI at 1.65 s late, slowness 2.3).
    const auto bound = 150ms + std::chrono::milliseconds(static_cast<long>(1000 * slowness));
    std::cout << "[runner] 2,000 descendants killed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms after the deadline (bound "
              << bound.count() << " ms; the machine is " << slowness << " times slower than idle)\n";
    EXPECT_GE(late, 0ms);
    EXPECT_LT(late, bound);
    // And the dying are reaped in the end: no zombie is left behind.
    const auto reap_deadline = std::chrono::steady_clock::now() + 120s;
    while (!processes_marked(mark).empty() && std::chrono::steady_clock::now() < reap_deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(processes_marked(mark).empty());
}

// Seconds before the deadline rather than a fraction of one: on a loaded machine the shell
// alone can take most of a second to start.
TEST(RunProgram, EndingBeforeTheDeadlineGivesTheOutput) {
    auto r = sh("sleep 2; echo made it", 6);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().stdout_text, "made it\n");
}

TEST(RunProgram, MissingProgramCannotStart) {
    auto r = run_program("nosuch.exe", {"x"}, {}, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not start nosuch.exe: No such file or directory");
    EXPECT_EQ(r.kind(), FailKind::CouldNotStart);
}

TEST(RunProgram, BackgroundGrandchildDoesNotHoldTheCall) {
    auto start = std::chrono::steady_clock::now();
    auto r = sh("sleep 30 & echo $!; echo hi", 20);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LT(took, 10s);  // far from the grandchild's 30 s and the call's 20 s limit
    std::istringstream in(r.value().stdout_text);
    int pid = 0;
    std::string hi;
    in >> pid >> hi;
    EXPECT_EQ(hi, "hi");
    if (pid > 0) ::kill(pid, SIGKILL);
}

TEST(RunProgram, OverlongOutputIsCutAndSaysSo) {
    auto r = sh("head -c 17000000 /dev/zero | tr '\\0' x; echo short >&2", 30);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& out = r.value();
    EXPECT_TRUE(out.stdout_cut);
    EXPECT_FALSE(out.stderr_cut);
    EXPECT_EQ(out.stdout_text.size(), platform::kDefaultCaptureLimit + kOutputCutNote.size());
    EXPECT_TRUE(out.stdout_text.ends_with(kOutputCutNote));
    EXPECT_EQ(output_tail(out.stdout_text, 31), "x\n[output cut off after 16 MiB]");
    EXPECT_EQ(out.stderr_text, "short\n");
}

TEST(RunPowerShell, PassesThePreludeAndOptions) {
    testing::FakePrograms fakes;
    fakes.add("powershell.exe", {{"\xEF\xBB\xBF{\"a\":1}\r\n", 0, "\xEF\xBB\xBFwarning\r\n"}});
    auto r = run_powershell("Get-Thing | ConvertTo-Json", {{"KP_OUT", "x"}}, 10);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string command =
        "[Console]::OutputEncoding=[Text.Encoding]::UTF8;$ProgressPreference='SilentlyContinue';"
        "$ErrorActionPreference='Stop';Get-Thing | ConvertTo-Json";
    EXPECT_EQ(
        fakes.args("powershell.exe"),
        (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", command}));
    // One leading byte-order mark is dropped, so the JSON reads.
    EXPECT_EQ(r.value().stdout_text, "{\"a\":1}\r\n");
    EXPECT_EQ(r.value().stderr_text, "warning\r\n");
}

TEST(RunPowerShell, MissingPowerShellCannotStart) {
    ASSERT_FALSE(platform::find_program("powershell.exe").has_value()) << "a real powershell.exe is on PATH";
    auto r = run_powershell("1", {}, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not start powershell.exe: No such file or directory");
}

}  // namespace
}  // namespace kf::actions
