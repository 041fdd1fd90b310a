#pragma once
// Starting the installed version from the program the person installed (outside the versions
// folder, named by the desktop's entries). Every such start is watched until the version says
// it is up, as its hand-over was: a version that came up then can still fail at a later start
// (the next login, with what the hand-over never met). Such a version is never started again:
// `current` goes back to the version before it, which starts instead and tells the person.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "update/version.h"

namespace kf::update {

// Set in the environment of the program that runs in place of a version that failed at this
// start (its value: that version), so that it tells the person once it runs.
inline constexpr const char* kFailedAtStartVariable = "KELPFORD_FAILED_AT_START";

struct LaunchRequest {
    std::filesystem::path root;                            // the versions folder
    std::filesystem::path lock;                            // the update lock, held while `current` goes back
    SemVer running;                                        // this program's version
    std::filesystem::path self;                            // this program
    std::vector<std::string> args;                         // after the program's own path
    std::vector<std::pair<std::string, std::string>> env;  // for the started version only
    // A start at login, on a computer busy starting everything else, may take long; a version
    // that is still not up then is stopped, or it would leave the person without the program.
    std::chrono::milliseconds wait{180'000};
};

struct Launch {
    // True when an installed version runs now or took its start to the running program, and
    // this program only ends (with code 0); false when this program runs itself.
    bool started = false;
    // The versions that failed to come up at this start, in order; each is recorded as failed.
    std::vector<std::string> failed;
};

// Starts the newest installed version that is newer than this program and did not fail, and
// waits for it as above. Run before this program builds anything.
Launch start_installed_version(const LaunchRequest& request);

}  // namespace kf::update
