/*
 * Tests first_time_marker, which answers true while the named marker under a folder is absent and
 * writes it with content "1", creating the folder if needed. Any existing file or folder of that
 * name counts as present. A folder that cannot be written answers true every time, and no folder
 * at all answers false. Also tests autostart_default, which switches autostart on only at the very
 * first start and then leaves the person's choice alone, even when its marker cannot be stored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/atomic_file.h"
#include "main/first_run.h"

namespace kf::shell {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps parallel test processes apart, and leftovers from an earlier
// run are removed before use.
fs::path fresh(const std::string& name) {
    auto d = fs::temp_directory_path() / ("kf-marker-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(d);
    return d;
}

TEST(FirstTimeMarker, TrueOnceThenFalseAndNamesAreIndependent) {
    // The app folder does not exist yet, so the first call has to create it before writing the
    // marker.
    auto dir = fresh("fresh") / "com.kelpford.desktop";
    EXPECT_TRUE(first_time_marker(dir, "autostart-set"));
    std::string content;
    {
        auto read_back = read_file(dir / "autostart-set");
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        content = std::move(*read_back);
    }
    EXPECT_EQ(content, "1");
    EXPECT_FALSE(first_time_marker(dir, "autostart-set"));
    EXPECT_TRUE(first_time_marker(dir, "tray-hint-shown"));
    fs::remove_all(dir.parent_path());
}

TEST(FirstTimeMarker, ExistingFileOrFolderCounts) {
    auto dir = fresh("present");
    fs::create_directories(dir / "as-folder");
    ASSERT_TRUE(atomic_write_file(dir / "as-file", "anything"));
    EXPECT_FALSE(first_time_marker(dir, "as-folder"));
    EXPECT_FALSE(first_time_marker(dir, "as-file"));
    fs::remove_all(dir);
}

// Root ignores the 0500 permission, so root and other users each get their own way to make the
// marker unwritable. In both cases nothing is ever stored, so the answer stays true.
TEST(FirstTimeMarker, UnwritableFolderAnswersTrueEveryTimeAndUnknownFolderFalse) {
    if (geteuid() == 0) {
        // root writes anywhere: a path under a regular file can never be created.
        auto base = fresh("unwritable");
        fs::create_directories(base);
        ASSERT_TRUE(atomic_write_file(base / "file", "x"));
        auto dir = base / "file" / "app";
        EXPECT_TRUE(first_time_marker(dir, "autostart-set"));
        EXPECT_TRUE(first_time_marker(dir, "autostart-set"));
        fs::remove_all(base);
    } else {
        auto dir = fresh("readonly");
        fs::create_directories(dir);
        // 0500 allows listing and entering but not writing. It is restored to 0700 below so
        // remove_all can delete the folder.
        chmod(dir.c_str(), 0500);
        EXPECT_TRUE(first_time_marker(dir, "autostart-set"));
        EXPECT_TRUE(first_time_marker(dir, "autostart-set"));
        chmod(dir.c_str(), 0700);
        fs::remove_all(dir);
    }
    EXPECT_FALSE(first_time_marker(std::nullopt, "autostart-set"));
}

}  // namespace
}  // namespace kf::shell

namespace kf::shell {
namespace {

// An in-memory autostart switch. An empty state means nobody has chosen, so has_choice stays false
// until enable or disable runs.
class MemorySwitch : public platform::Autostart {
public:
    std::optional<bool> state;  // none: never set
    bool enable() override {
        state = true;
        return true;
    }
    bool disable() override {
        state = false;
        return true;
    }
    bool is_enabled() override { return state.value_or(false); }
    bool has_choice() override { return state.has_value(); }
};

TEST(AutostartDefault, OnlyTheVeryFirstStartSwitchesItOn) {
    auto dir = fresh("autostart");
    MemorySwitch sw;
    // On the first call the marker is absent, so the switch is enabled and the call returns true.
    // Once the person disables it, the marker exists and the off stays.
    EXPECT_TRUE(autostart_default(dir, sw));
    EXPECT_EQ(sw.state, std::optional<bool>(true));
    sw.disable();  // the person says no
    EXPECT_FALSE(autostart_default(dir, sw));
    EXPECT_EQ(sw.state, std::optional<bool>(false));
    std::filesystem::remove_all(dir);
}

TEST(AutostartDefault, AnUnstorableMarkerDoesNotUndoThePersonsOff) {
    // A marker folder below a regular file can never be created.
    auto base = fresh("autostart-unwritable");
    std::filesystem::create_directories(base);
    ASSERT_TRUE(atomic_write_file(base / "file", "x"));
    auto dir = base / "file" / "app";
    MemorySwitch sw;
    // Here the marker is never stored, so first_time_marker keeps answering true. The calls after
    // the person's disable must still leave the switch off.
    EXPECT_TRUE(autostart_default(dir, sw));  // the first start still switches it on
    sw.disable();
    EXPECT_FALSE(autostart_default(dir, sw));
    EXPECT_FALSE(autostart_default(dir, sw));
    EXPECT_EQ(sw.state, std::optional<bool>(false));
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace kf::shell
