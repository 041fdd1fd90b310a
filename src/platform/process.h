#pragma once
// Starting child programs: the one way the whole program runs another program.
//
// Every child gets its own process group, reads end-of-file from its standard input,
// inherits no descriptor besides its three standard ones and shows no window. Its
// standard output and standard error are drained at the same time by two reader threads,
// each keeping at most `capture_limit` bytes (the rest is drained and dropped, and the result
// says the stream was cut). When the child ends by itself, whatever is left in its process
// group is ended too. A child that overruns its time limit, or whose caller cancels it, is
// killed together with every process it started, also one that left its group or session
// (on Linux a watcher process that is a child subreaper keeps hold of them all). Once the
// child has ended, the readers get a short grace to see the end of their pipes; a
// descendant that left the group and keeps a pipe open cannot hold the call beyond that.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kf::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultCaptureLimit = 16u * 1024u * 1024u;

enum class StreamMode {
    Capture,  // read into the result (up to the capture limit)
    Discard,  // connected to the null device
};

struct ProcessSpec {
    // An absolute path, or a bare name looked up in the absolute folders of PATH (never the
    // current folder, never a relative PATH entry).
    std::string program;
    std::vector<std::string> args;  // each one argument, passed unchanged (argv[0] is the program)
    EnvPairs env;                   // added to the inherited environment; a pair replaces a variable of its name
    std::string working_dir;        // empty: this program's current folder
    // Zero: no limit. Otherwise the whole process group is killed once it has passed.
    std::chrono::milliseconds time_limit{0};
    StreamMode stdout_mode = StreamMode::Capture;
    StreamMode stderr_mode = StreamMode::Capture;
    std::size_t capture_limit = kDefaultCaptureLimit;  // per stream
    // Spare room the kept bytes' buffer may hold past the limit, for what the caller appends
    // (a note that the stream was cut) without copying the whole buffer again.
    std::size_t capture_headroom = 0;
    // How long the readers may still wait for the end of their pipes after the child ended.
    std::chrono::milliseconds reader_grace{500};
    // The child also gets the kernel's parent-death signal (SIGKILL) from the process that
    // started it, so it ends even when this program and everything of its own die at once
    // (a kill of the program's whole process group) and nobody is left to end it.
    bool die_with_parent = false;
};

struct ProcessResult {
    enum class Status {
        Exited,       // ended by itself (exit_code holds its code, 128 + signal when a signal ended it)
        TimedOut,     // killed at the time limit; output dropped
        Cancelled,    // killed through ProcessControl::cancel(); output dropped
        StartFailed,  // could not be started; error_text holds the system's text
        WaitFailed,   // waiting for it failed; error_text holds the system's text
    };
    Status status = Status::StartFailed;
    int exit_code = 0;
    std::string out;       // raw bytes of standard output (at most capture_limit)
    std::string err;       // raw bytes of standard error (at most capture_limit)
    bool out_cut = false;  // more was written than capture_limit; the rest was dropped
    bool err_cut = false;
    int sys_errno = 0;
    std::string error_text;  // for StartFailed and WaitFailed

    bool exited() const { return status == Status::Exited; }
};

// Lets another thread stop a running child. One control serves one run at a time (several
// one after the other); once cancelled it stays cancelled, and later runs do not start.
class ProcessControl {
public:
    ProcessControl();
    ~ProcessControl();
    ProcessControl(const ProcessControl&) = delete;
    ProcessControl& operator=(const ProcessControl&) = delete;

    // Kills the running child and every process it started (if any) and makes run_process
    // return Cancelled. Safe from any thread, any number of times.
    void cancel();
    bool cancelled() const;

    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Runs the program to its end (or its time limit, or cancellation) and returns what happened.
// Blocks the calling thread; safe to call from several threads at once.
ProcessResult run_process(const ProcessSpec& spec, ProcessControl* control = nullptr);

// Kills every child that run_process is running at this moment, in every thread, with all
// it started. For the program's orderly exit, so no child outlives it.
void kill_all_child_processes();

// The absolute path `program` would be started from, or nothing when it cannot be found.
std::optional<std::string> find_program(const std::string& program);

}  // namespace kf::platform
