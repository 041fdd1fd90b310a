#pragma once
// The one way the program installs a release that the feed named as newer, whatever the
// system: on Linux the package is unpacked beside the running program, which hands over to it
// and ends once it is fully up; on Windows the package is the installer, started in the passive
// install mode with the request to start the program again, and the program ends so that it
// can replace it. Either way the package is first downloaded and checked against the release key.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http.h"
#include "update/install.h"
#include "update/release.h"

namespace kf::update {

struct UpdatePlaces {
    std::filesystem::path downloads;  // partial packages, checked ones kept for a quiet moment
    std::filesystem::path root;       // installed versions and `current` (Linux)
    std::filesystem::path lock;       // one update at a time (Linux)
};

struct InstallRequest {
    Release release;
    std::string pubkey;  // the key that signs releases (base64 of its .pub file)
    UpdatePlaces places;
    DownloadLimits download;
    UnpackLimits unpack;
    // The running program's version folder, when it runs from the versions folder: kept.
    std::optional<std::filesystem::path> running_dir;
    // How long the new program has to say it is fully up, and what its environment gets.
    std::chrono::milliseconds takeover_wait{60'000};
    std::vector<std::pair<std::string, std::string>> env;
};

// What the running program does during the install; every member is set.
struct InstallHooks {
    // Asked once the package has come and checks out, right before installing: false leaves
    // it (checked, where the system keeps it) for a later check.
    std::function<bool()> may_install;
    // The arguments the new program starts with, so that it comes back as this one was.
    std::function<std::vector<std::string>()> restart_arguments;
    // The single-instance guard: given up before the new program starts, taken back when it
    // did not come up; and whether another program than this one now holds it.
    std::function<void()> release_instance;
    std::function<void()> reclaim_instance;
    std::function<bool()> another_program_holds_instance;
};

enum class InstallOutcome {
    Skipped,  // nothing to say: another update runs, a newer version is in place, or not now
    Failed,   // downloading, checking or installing failed (`why` says what)
    NotUp,    // the new version was installed but did not come up; this program stays
};
struct InstallReport {
    InstallOutcome outcome = InstallOutcome::Failed;
    std::string why;  // for the log
};

// Installs `request.release`. Once the new version has taken over (or, on Windows, the
// installer has started) this process ends with exit code 0 and the call never returns.
InstallReport install_release_and_exit(const HttpClient& client, const InstallRequest& request,
                                       const InstallHooks& hooks);

// At start, tidies what updates left behind, holding the update lock (waiting a little for a
// program that is still ending). Returns the versions an update installed but never saw come
// up: they are never started again, and the person is told.
std::vector<std::string> tidy_update_folders(const UpdatePlaces& places,
                                             const std::optional<std::filesystem::path>& running_dir);

}  // namespace kf::update
