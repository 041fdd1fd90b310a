#pragma once
// The hand-over to a freshly installed program: it is started with a channel back to the
// program that installed it, and the hand-over is complete only once it says over that
// channel that it is fully up. A program that ends, crashes or hangs before then has not
// come up, whatever it did on the way (a lock it took, windows it opened). On Windows the
// installer starts the program again and nobody waits on a channel: the started program's side
// does nothing there.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kf::update {

enum class StartOutcome {
    Up,              // it said it is fully up
    HandedOn,        // it ended cleanly before that: another running program took its start
    EndedBeforeUp,   // it ended otherwise (a crash, an abort, an error exit) before it was up
    EndedOnRequest,  // a signal that asks a program to end (SIGTERM, SIGHUP, SIGINT) ended it before
                     // it was up: someone stopped it (a log-out, a service manager); it did not crash
    TimedOut,        // it was neither up nor ended within the wait, and was stopped
    CouldNotStart,   // it could not be started at all (not runnable, a folder mounted noexec)
};

struct StartRequest {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program's own path
    // Set in the new program's environment only (name, value).
    std::vector<std::pair<std::string, std::string>> env;
    std::chrono::milliseconds wait{60'000};
    // A session of its own (it outlives this one, as after an update); else only a process
    // group of its own in this session (a start that goes on where this one left off).
    bool own_session = true;
};

// Starts the program in a session or process group of its own and waits until it says it is
// up, ends, or the wait runs out; on the last, the program and everything it started are
// stopped.
StartOutcome start_and_wait_until_up(const StartRequest& request);

// The started program's side. Called once early at start: takes the channel out of the
// environment so that nothing this program starts inherits it.
void take_up_channel();
// Says "up" over the channel, once; nothing when this program was not started that way.
void say_up();

}  // namespace kf::update
