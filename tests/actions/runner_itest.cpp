// The program runner against real programs, and PowerShell through a fake on PATH.
#include "actions/runner.h"

#include <chrono>
#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_programs.h"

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
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 1200ms);
}

TEST(RunProgram, EndingJustBeforeTheDeadlineGivesTheOutput) {
    auto r = sh("sleep 0.7; echo made it", 1);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().stdout_text, "made it\n");
}

TEST(RunProgram, MissingProgramCannotStart) {
    auto r = run_program("nosuch.exe", {"x"}, {}, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not start nosuch.exe: No such file or directory");
}

TEST(RunProgram, BackgroundGrandchildDoesNotHoldTheCall) {
    auto start = std::chrono::steady_clock::now();
    auto r = sh("sleep 30 & echo $!; echo hi", 20);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LT(took, 1500ms);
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
