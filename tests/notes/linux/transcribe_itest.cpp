#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "notes/transcribe.h"
#include "notes/transcriber_files.h"
#include "platform/process.h"
#include "notes/session_fakes.h"
#include "support/child_process.h"
#include "support/waiting.h"

namespace kf::notes {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string lines(std::initializer_list<std::string> each) {
    std::string all;
    for (const auto& line : each) all += line + "\n";
    return all;
}

// A data folder with the fake transcriber installed as the real program's name.
struct FakeTranscriber {
    TempDir data;
    fs::path wdir;
    VirtualClock clock;

    FakeTranscriber() {
        wdir = *whisper_dir(std::optional<fs::path>(data.path));
        fs::create_directories(wdir);
        fs::copy_file(fs::path(KF_FIXTURES_DIR) / "notes" / "fake-whisper-cli.sh", wdir / kTranscriberProgram);
        fs::permissions(wdir / kTranscriberProgram, fs::perms::owner_all);
    }
    TranscribeContext ctx(unsigned processors = 4) {
        TranscribeContext c;
        c.data_dir = data.path;
        c.clock = &clock;
        c.logical_processors = processors;
        c.time_limit = std::chrono::seconds(20);
        return c;
    }
    bool no_wav_left() const {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(data.path / "notes-tmp", ec))
            if (e.path().extension() == ".wav") return false;
        return true;
    }
};

TEST(TranscribeChunk, RunsTheTranscriberAndParsesItsOutput) {
    FakeTranscriber t;
    fs::copy_file(fs::path(KF_FIXTURES_DIR) / "notes" / "whisper-output-crlf.txt", t.wdir / "out-s.txt");
    const std::vector<float> samples = {0.5f, -1.0f, 1.0f, 0.0f};
    const TranscribeResult r = transcribe_chunk(t.ctx(12), samples, "s");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].text, "Good morning everyone, thanks for joining.");
    EXPECT_EQ((*r)[0].start_ms, 0u);
    EXPECT_EQ((*r)[0].end_ms, 2500u);
    EXPECT_EQ((*r)[1].text, "Let's look at the quarterly numbers.");
    EXPECT_EQ((*r)[1].start_ms, 2500u);
    EXPECT_EQ((*r)[1].end_ms, 5120u);

    // The command line, folder and library path the transcriber saw.
    // The WAV is read through this process's descriptor of a file whose name was removed before
    // any audio went in: the link still tells which piece it was.
    const std::string wav_name = "chunk-s-" + std::to_string(1'700'000'000'000ull) + ".wav";
    const fs::path wav = t.data.path / "notes-tmp" / wav_name;
    const std::string args = slurp(t.wdir / "last-args");
    const std::string fd_prefix = "-f\n/proc/" + std::to_string(::getpid()) + "/fd/";
    const auto at = args.find(fd_prefix);
    ASSERT_NE(at, std::string::npos) << args;
    const std::string fd_path = args.substr(at + 3, args.find('\n', at + 3) - at - 3);
    EXPECT_EQ(args,
              "-m\n" + (t.wdir / kTranscriberModel).string() + "\n-f\n" + fd_path + "\n-l\nen\n-np\n-sns\n-t\n6\n");
    EXPECT_EQ(slurp(t.wdir / "last-wav-name"), wav.string() + " (deleted)");
    EXPECT_FALSE(fs::exists(fd_path)) << "the program still holds the piece";
    EXPECT_EQ(slurp(t.wdir / "last-cwd"), fs::canonical(t.wdir).string() + "\n");
    EXPECT_EQ(slurp(t.wdir / "last-ldpath"), t.wdir.string());
    // It read exactly the WAV we built, and the WAV is gone now.
    EXPECT_EQ(slurp(t.wdir / "last.wav"), build_wav(samples));
    EXPECT_FALSE(fs::exists(wav));
    struct stat st {};
    ASSERT_EQ(::stat((t.data.path / "notes-tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TranscribeChunk, ThreadCountFollowsTheProcessors) {
    for (auto [p, n] : std::vector<std::pair<unsigned, std::string>>{{3, "1"}, {0, "2"}, {16, "8"}}) {
        FakeTranscriber t;
        ASSERT_TRUE(transcribe_chunk(t.ctx(p), std::vector<float>{0.1f}, "m").ok());
        const std::string args = slurp(t.wdir / "last-args");
        EXPECT_NE(args.find("-t\n" + n + "\n"), std::string::npos) << p;
    }
}

TEST(TranscribeChunk, FailuresLeaveNoAudioBehind) {
    struct Case {
        const char* name;
        std::function<void(FakeTranscriber&)> arrange;
        std::string error_prefix;
        // Only the hung case needs a short limit; the others must end on their own, however
        // slowly a loaded machine starts them.
        std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
    } cases[] = {
        {"exit code 1", [](FakeTranscriber& t) { put(t.wdir / "exit-code", "1"); },
         "The transcriber stopped on this piece of audio."},
        {"missing program", [](FakeTranscriber& t) { fs::remove(t.wdir / kTranscriberProgram); },
         "Transcriber did not start: "},
        {"hung transcriber", [](FakeTranscriber& t) { put(t.wdir / "sleep", "30"); },
         "The transcriber took too long on this piece of audio.", std::chrono::seconds(2)},
    };
    for (auto& c : cases) {
        FakeTranscriber t;
        c.arrange(t);
        TranscribeContext ctx = t.ctx();
        ctx.time_limit = c.time_limit;
        const auto began = std::chrono::steady_clock::now();
        const TranscribeResult r = transcribe_chunk(ctx, std::vector<float>(1600, 0.2f), "s");
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
        EXPECT_GT(r.error().size(), c.error_prefix.size() - (c.error_prefix.back() == ' ' ? 0 : 1)) << c.name;
        EXPECT_TRUE(t.no_wav_left()) << c.name;
        // The hung stand-in sleeps 30 s: ending well before that shows the limit cut it off.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25)) << c.name;
    }
}

TEST(TranscribeChunk, AFailedWriteRunsNothing) {
    FakeTranscriber t;
    put(t.data.path / "notes-tmp", "not a folder");  // the WAV cannot be written below a file
    const TranscribeResult r = transcribe_chunk(t.ctx(), std::vector<float>{0.3f}, "s");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory");
    EXPECT_FALSE(fs::exists(t.wdir / "calls"));
}

TEST(TranscribeChunk, NoDataFolder) {
    TranscribeContext c;
    const TranscribeResult r = transcribe_chunk(c, std::vector<float>{0.3f}, "s");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No app folder");
}

// The program's end is for good: nothing transcribes in that process any more. A forked copy of
// the test program plays the program, so that the tests after this one still can.
TEST(TranscribeChunk, TheTranscriberAndItsAudioEndWithTheProgram) {
    FakeTranscriber t;
    // It would hang for two minutes: ending well within one shows the exit ended it.
    put(t.wdir / "sleep", "120");
    TranscribeContext ctx = t.ctx();
    ctx.time_limit = std::chrono::minutes(5);
    const fs::path leftover = *notes_tmp_dir(t.data.path) / "chunk-m-1.wav";
    put(leftover, "RIFF from an earlier run");
    const kf::testing::ForkedRun program = kf::testing::run_forked(
        [&] {
            std::ostringstream seen;
            std::chrono::steady_clock::time_point exit_began;
            std::thread quitting([&] {
                // Once it runs, do what the program's exit does.
                if (!kf::testing::wait_until([&] { return fs::exists(t.wdir / "calls"); }, std::chrono::minutes(1)))
                    seen << "the transcriber did not start within a minute\n";
                exit_began = std::chrono::steady_clock::now();
                end_transcriptions_for_exit(t.data.path);
            });
            const TranscribeResult r = transcribe_chunk(ctx, std::vector<float>(1600, 0.2f), "s");
            const auto ended = std::chrono::steady_clock::now();
            quitting.join();
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(ended - exit_began);
            seen << "running: " << (r.ok() ? "transcribed" : r.error()) << "\n";
            seen << "ended by the exit: ";
            if (waited < std::chrono::minutes(1)) seen << "yes\n";
            else seen << "no, " << waited.count() << " ms after it\n";
            seen << "notes-tmp after the exit: " << (fs::is_empty(t.data.path / "notes-tmp") ? "empty" : "not empty")
                 << "\n";
            // Nothing starts any more: no audio is written, no transcriber run.
            fs::remove(t.wdir / "calls");
            const TranscribeResult after = transcribe_chunk(ctx, std::vector<float>(1600, 0.2f), "m");
            seen << "next: " << (after.ok() ? "transcribed" : after.error()) << "\n";
            seen << "transcriber run again: " << (fs::exists(t.wdir / "calls") ? "yes" : "no") << "\n";
            seen << "notes-tmp at the end: " << (fs::is_empty(t.data.path / "notes-tmp") ? "empty" : "not empty")
                 << "\n";
            return seen.str();
        },
        std::chrono::minutes(4));
    EXPECT_EQ(program.exit_code, 0) << program.text;
    EXPECT_EQ(program.text, lines({"running: " + std::string(kTranscriberStopped), "ended by the exit: yes",
                                   "notes-tmp after the exit: empty", "next: " + std::string(kProgramClosing),
                                   "transcriber run again: no", "notes-tmp at the end: empty"}));
    // This process was not the one that closed: it still transcribes.
    fs::remove(t.wdir / "sleep");
    const TranscribeResult here = transcribe_chunk(t.ctx(), std::vector<float>(1600, 0.2f), "s");
    EXPECT_TRUE(here.ok()) << here.error();
}

// The pid the fake transcriber leaves once it is running: it renames the file into place
// whole. The wait gives a loaded machine long to start it; `program` ending first means the
// transcription never started, and the error names its outcome.
std::optional<pid_t> transcriber_pid(const FakeTranscriber& t, pid_t program, std::string& error) {
    const fs::path pid_file = t.wdir / "pid";
    int status = 0;
    bool program_ended = false;
    kf::testing::wait_until(
        [&] {
            program_ended = program_ended || ::waitpid(program, &status, WNOHANG) == program;
            return program_ended || fs::exists(pid_file);
        },
        std::chrono::minutes(1));
    const std::string text = slurp(pid_file);
    if (text.empty()) {
        error = program_ended
                    ? "the program ended before its transcriber wrote its pid: " + slurp(t.data.path / "outcome")
                    : "no pid from the transcriber within a minute";
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto line_end = text.find('\n');
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || pid <= 0 || line_end == std::string::npos || end != text.data() + line_end) {
        error = "the transcriber's pid file holds \"" + text + "\"";
        return std::nullopt;
    }
    return pid;
}

// The program and everything of its own killed at once (SIGKILL to its process group: no
// exit path runs and nothing of the program is left to end children): the transcriber it
// was running goes with it. The same fake run without the parent-death signal shows that
// the signal is what ends it.
TEST(TranscribeChunk, TheTranscriberDiesEvenWhenTheProgramIsKilled) {
    struct Case {
        const char* name;
        bool through_transcriber;  // transcribe_chunk; else a plain run without the option
        bool dies;
    };
    for (const Case c : {Case{"the transcriber", true, true}, Case{"a plain child", false, false}}) {
        SCOPED_TRACE(c.name);
        FakeTranscriber t;
        put(t.wdir / "sleep", "60");
        TranscribeContext ctx = t.ctx();
        ctx.time_limit = std::chrono::minutes(5);
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            ::setpgid(0, 0);
            std::string outcome;
            if (c.through_transcriber) {
                const TranscribeResult r = transcribe_chunk(ctx, std::vector<float>(1600, 0.2f), "s");
                outcome = r.ok() ? "transcribed" : r.error();
            } else {
                platform::ProcessSpec spec;
                spec.program = (t.wdir / kTranscriberProgram).string();
                spec.working_dir = t.wdir.string();
                outcome = platform::run_process(spec).error_text;
            }
            put(t.data.path / "outcome", outcome);
            ::_exit(0);
        }
        std::string error;
        const std::optional<pid_t> child = transcriber_pid(t, program, error);
        ::kill(-program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        ASSERT_TRUE(child) << error;
        // Gone, or a zombie waiting for whoever inherited it.
        auto dead = [&] {
            const std::string stat = slurp("/proc/" + std::to_string(*child) + "/stat");
            const auto close = stat.rfind(')');
            return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
        };
        // One that dies may take long on a busy machine; one that lives is watched for a second.
        const bool ended = kf::testing::wait_until(dead, c.dies ? std::chrono::minutes(1) : std::chrono::seconds(1));
        EXPECT_EQ(ended, c.dies);
        if (!ended) ::kill(*child, SIGKILL);
        // The piece it was reading is nowhere on disk.
        if (c.through_transcriber) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(t.data.path / "notes-tmp", ec))
                ADD_FAILURE() << "left after the kill: " << e.path() << ", " << e.file_size(ec) << " bytes";
        }
    }
}

TEST(NotesTmp, EmptiedAtSessionStart) {
    TempDir d;
    const auto tmp = *notes_tmp_dir(d.path);
    put(tmp / "chunk-s-1.wav", "RIFF");
    put(tmp / "chunk-m-2.wav", "RIFF");
    empty_notes_tmp(d.path);
    EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace kf::notes
