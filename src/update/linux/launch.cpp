#include "update/launch.h"

#include <cstdio>
#include <optional>
#include <thread>

#include "update/handover.h"
#include "update/install.h"

namespace kf::update {

namespace fs = std::filesystem;

namespace {
// Records `version` as failed and points `current` at the version before it (none: this
// program runs). An update of a running program may hold the lock for a moment; when it holds
// it longer, the failed record alone keeps the version from being started, and that update
// decides what `current` is.
void go_back_from(const LaunchRequest& request, const std::string& version) {
    std::optional<UpdateLock> lock;
    for (int i = 0; i < 50; ++i) {
        lock.emplace(request.lock);
        if (lock->held()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    record_failed_version(request.root, version);
    if (!lock->held() || installed_version_name(request.root) != version) return;
    const auto back = version_before(request.root, version);
    if (!switch_current(request.root, back.value_or("")))
        std::fprintf(stderr, "Kelpford: cannot go back from version %s\n", version.c_str());
}

const char* how(StartOutcome outcome) {
    switch (outcome) {
        case StartOutcome::TimedOut: return "was not up in time";
        case StartOutcome::CouldNotStart: return "could not be started";
        default: return "ended before it was up";
    }
}
}  // namespace

Launch start_installed_version(const LaunchRequest& request) {
    Launch launch;
    for (;;) {
        const auto target = handover_target(request.root, request.running, request.self);
        const auto name = installed_version_name(request.root);
        if (!target || !name) return launch;
        // Recorded but still named (the record could not be written): never a second time.
        for (const auto& failed : launch.failed)
            if (failed == *name) return launch;
        StartRequest start{*target, request.args, request.env, request.wait, false};
        if (!launch.failed.empty()) start.env.emplace_back(kFailedAtStartVariable, launch.failed.back());
        const auto outcome = start_and_wait_until_up(start);
        switch (outcome) {
            case StartOutcome::Up:
                record_good_version(request.root, *name);
                launch.started = true;
                return launch;
            case StartOutcome::HandedOn:        // a quit, or its start went to the running program
            case StartOutcome::EndedOnRequest:  // stopped from outside: it did not fail
                launch.started = true;
                return launch;
            case StartOutcome::EndedBeforeUp:
            case StartOutcome::TimedOut:
            case StartOutcome::CouldNotStart: break;
        }
        std::fprintf(stderr, "Kelpford: version %s %s; it will not be started again\n", name->c_str(), how(outcome));
        launch.failed.push_back(*name);
        go_back_from(request, *name);
    }
}

}  // namespace kf::update
