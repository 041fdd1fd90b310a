// The file tasks' tables, which the in-memory Windows-like file system runs fast, run again
// on the real disk through the Windows file-system layer: handles opened relative to their
// folder, the system's own case-insensitive names, listings in the disk's order, and the
// system's own refusals.
#include <windows.h>

#include <gtest/gtest.h>

#include "actions/files/task_tables.h"
#include "common/windows/win32.h"
#include "platform/windows/wine.h"

using namespace kf::file_test;

namespace {

// What the layer says when a creating call finds the name taken, in this system's words.
std::string name_taken() { return kf::win::error_text(ERROR_ALREADY_EXISTS); }

// The archive and the Recycle Bin are PowerShell's on Windows; the tables check only what
// this code decides before it hands over.
constexpr bool kZipMadeHere = false;

TEST(WinDiskTables, MakeFolder) {
    RealTaskDisk disk(name_taken());
    make_folder_table(disk);
}

TEST(WinDiskTables, Rename) {
    RealTaskDisk disk(name_taken());
    rename_table(disk);
}

TEST(WinDiskTables, Move) {
    RealTaskDisk disk(name_taken());
    move_table(disk);
}

TEST(WinDiskTables, SortByType) {
    RealTaskDisk disk(name_taken());
    sort_by_type_table(disk, false);
}

TEST(WinDiskTables, ItemList) {
    RealTaskDisk disk(name_taken());
    item_list_table(disk, kZipMadeHere);
}

TEST(WinDiskTables, RaceNeverOverwrites) {
    RealTaskDisk disk(name_taken());
    race_never_overwrites_table(disk, kZipMadeHere);
}

TEST(WinDiskTables, DuplicatesAroundTheFirstBlock) {
    RealTaskDisk disk(name_taken());
    duplicates_around_the_first_block_table(disk);
}

// The archive and the Recycle Bin themselves, which only a real Windows machine has.
TEST(WinDiskTables, ZipAndRecycleThroughPowerShell) {
    if (kf::test::under_wine())
        GTEST_SKIP() << "needs a real Windows machine: Wine has no PowerShell (its stub makes no archive) and no "
                        "Recycle Bin";
    RealTaskDisk disk(name_taken());
    disk.add_file("Reports/q1.txt", "first quarter");
    disk.add_file("notes.txt", "notes");
    auto zip = disk.ok_of("files.zip", {{"paths", {"Reports", "notes.txt"}}, {"zip_name", "Q3"}});
    EXPECT_EQ(zip.data["zip"], "Q3.zip");
    EXPECT_TRUE(disk.exists("Q3.zip"));
    EXPECT_GT(zip.data["size"].get<std::uint64_t>(), 0u);
    auto recycled = disk.ok_of("files.recycle", {{"paths", {"notes.txt"}}});
    EXPECT_EQ(recycled.message, "Moved 1 item to the Recycle Bin (you can restore them from there).");
    EXPECT_FALSE(disk.exists("notes.txt"));
}

}  // namespace
