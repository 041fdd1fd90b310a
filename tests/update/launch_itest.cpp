// Starting the installed version from the program the person installed, with real programs
// and the real channel: a version that came up at its hand-over and fails at a later start
// is never started again, and the version before it runs in its place.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "support/temp_dir.h"
#include "update/install.h"
#include "update/launch.h"

namespace kf::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What an installed version's program does once it has noted its start.
const std::string kUp = "echo up >&3\n";
const std::string kHandsItsStartOn = "exit 0\n";  // a second start, or a quit before it was up
const std::string kEndedFromOutside = "kill -TERM $$\n";
const std::string kCrashes = "kill -SEGV $$\n";
const std::string kErrorExit = "exit 3\n";
const std::string kHangs = "exec sleep 600\n";

struct Versions {
    testing::TempDir dir{"kf-launch"};
    fs::path root = dir.path / "versions";
    fs::path starts = dir.path / "starts.txt";

    // A version whose program notes its start (its arguments and the failed version it is
    // told of) and its process, then does `then`.
    void add(const std::string& version, const std::string& then) {
        const fs::path bin = root / version / "bin";
        fs::create_directories(bin);
        for (const auto& d : {root, root / version, bin}) fs::permissions(d, fs::perms::owner_all);
        const std::string noted = "#!/bin/sh\necho \"" + version + " $* ${" + kFailedAtStartVariable + ":-}\" >> '" +
                                  starts.string() + "'\necho $$ > '" + (dir.path / ("pid-" + version)).string() + "'\n";
        ASSERT_TRUE(atomic_write_file(bin / "kelpford", noted + then, 0755));
    }
    Launch launch(std::chrono::milliseconds wait = 60s) {
        LaunchRequest request{root,
                              dir.path / "update.lock",
                              *parse_semver("1.2.0"),
                              dir.path / "elsewhere" / "kelpford",
                              {"--hidden"},
                              {},
                              wait};
        return start_installed_version(request);
    }
    std::string started() {
        auto text = read_file(starts);
        return text ? *text : std::string();
    }
    std::optional<pid_t> pid_of(const std::string& version) {
        auto text = read_file(dir.path / ("pid-" + version));
        if (!text || text->empty()) return std::nullopt;
        return static_cast<pid_t>(std::stol(*text));
    }
    std::string current() {
        auto name = installed_version_name(root);
        return name ? *name : std::string();
    }
};

// Each way the installed version's start can end, and what the launcher makes of it: which
// versions started (in order, with what they were told), which failed, where `current` points
// afterwards, and whether the launcher still has to run itself.
TEST(LaunchInstalledVersion, AVersionThatFailsAtAStartGivesWayToTheOneBefore) {
    struct Case {
        const char* name;
        std::string newest;               // what 1.3.0 does
        std::string before = kUp;         // what 1.2.5 (came up before) does
        std::string started;              // the starts noted, in order
        std::vector<std::string> failed;  // recorded as failed at this start
        std::string current;              // afterwards ("" for none)
        bool launcher_runs_itself = false;
        bool good = true;  // 1.3.0 is known good afterwards
    } cases[] = {
        {"comes up", kUp, kUp, "1.3.0 --hidden \n", {}, "1.3.0"},
        {"hands its start on", kHandsItsStartOn, kUp, "1.3.0 --hidden \n", {}, "1.3.0", false, false},
        {"ended from outside", kEndedFromOutside, kUp, "1.3.0 --hidden \n", {}, "1.3.0", false, false},
        {"crashes", kCrashes, kUp, "1.3.0 --hidden \n1.2.5 --hidden 1.3.0\n", {"1.3.0"}, "1.2.5", false, false},
        {"ends with an error",
         kErrorExit,
         kUp,
         "1.3.0 --hidden \n1.2.5 --hidden 1.3.0\n",
         {"1.3.0"},
         "1.2.5",
         false,
         false},
        {"hangs", kHangs, kUp, "1.3.0 --hidden \n1.2.5 --hidden 1.3.0\n", {"1.3.0"}, "1.2.5", false, false},
        {"crashes, and so does the one before",
         kCrashes,
         kCrashes,
         "1.3.0 --hidden \n1.2.5 --hidden 1.3.0\n",
         {"1.3.0", "1.2.5"},
         "",
         true,
         false},
    };
    for (const auto& c : cases) {
        Versions v;
        v.add("1.2.5", c.before);
        v.add("1.3.0", c.newest);
        ASSERT_TRUE(switch_current(v.root, "1.3.0"));
        const auto began = std::chrono::steady_clock::now();
        const Launch launch = v.launch(c.newest == kHangs ? 3s : 60s);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(launch.started, !c.launcher_runs_itself) << c.name;
        EXPECT_EQ(launch.failed, c.failed) << c.name;
        EXPECT_EQ(v.started(), c.started) << c.name;
        EXPECT_EQ(v.current(), c.current) << c.name;
        for (const auto& name : c.failed) EXPECT_TRUE(version_failed(v.root, name)) << c.name << ": " << name;
        EXPECT_EQ(version_good(v.root, "1.3.0"), c.good) << c.name;
        if (c.newest == kHangs) {
            // Stopped, not left behind; and only after the whole wait.
            auto pid = v.pid_of("1.3.0");
            ASSERT_TRUE(pid) << c.name;
            EXPECT_NE(::kill(*pid, 0), 0) << c.name << ": the hung version still runs";
            EXPECT_GE(took, 3s) << c.name;
        } else {
            // Nothing waited for a limit: the end of the program was seen at once.
            EXPECT_LT(took, 50s) << c.name;
        }

        // The next start never starts a failed version again.
        std::error_code ec;
        fs::remove(v.starts, ec);
        const Launch next = v.launch();
        for (const auto& name : c.failed)
            EXPECT_EQ(v.started().find(name + " "), std::string::npos) << c.name << ": " << name << " started again";
        EXPECT_TRUE(next.failed.empty()) << c.name;
    }
}

// Going back never goes below this program: when the version before the failed one is older
// than the program starting it, `current` names it and this program runs itself.
TEST(LaunchInstalledVersion, AVersionBeforeOlderThanThisProgramLeavesTheStartToIt) {
    Versions v;
    v.add("1.1.0", kUp);
    v.add("1.3.0", kCrashes);
    ASSERT_TRUE(switch_current(v.root, "1.3.0"));
    const Launch launch = v.launch();
    EXPECT_FALSE(launch.started);
    EXPECT_EQ(launch.failed, std::vector<std::string>{"1.3.0"});
    EXPECT_EQ(v.started(), "1.3.0 --hidden \n");
    EXPECT_EQ(v.current(), "1.1.0");
}

// An update of a running program holds the lock: the failed version is still never started
// again, and `current` is left to that update.
TEST(LaunchInstalledVersion, WhileAnUpdateHoldsTheLockTheFailedRecordStillHolds) {
    Versions v;
    v.add("1.2.5", kUp);
    v.add("1.3.0", kCrashes);
    ASSERT_TRUE(switch_current(v.root, "1.3.0"));
    UpdateLock other(v.dir.path / "update.lock");
    ASSERT_TRUE(other.held());
    const Launch launch = v.launch();
    EXPECT_FALSE(launch.started);
    EXPECT_EQ(launch.failed, std::vector<std::string>{"1.3.0"});
    EXPECT_TRUE(version_failed(v.root, "1.3.0"));
    EXPECT_EQ(v.current(), "1.3.0");
    EXPECT_EQ(v.started(), "1.3.0 --hidden \n");
}

}  // namespace
}  // namespace kf::update
