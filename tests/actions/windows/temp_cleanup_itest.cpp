// The temporary folder's clean-up on the real Windows file system: old files go, new ones
// stay, a file another program holds open is counted as in use and kept, an old folder goes
// only once it is empty, and nothing deeper than the walk's limit is touched.
#include "actions/temp_cleanup.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kf::actions {
namespace {

namespace fs = std::filesystem;

constexpr long long kDay = 24LL * 3600;

// Converts Unix seconds to a FILETIME. Multiplying by 10,000,000 gives 100-nanosecond ticks, a
// fixed offset is added, and the sum is split into low and high 32-bit halves.
FILETIME file_time_of(long long unix_secs) {
    const std::uint64_t t = static_cast<std::uint64_t>(unix_secs) * 10000000ULL + 116444736000000000ULL;
    return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
}

long long now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets both the creation and the modification time (the clean-up judges by the later one).
void age(const fs::path& p, long long days) {
    const bool folder = fs::is_directory(p);
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder; the share flags let the times be
    // set while other handles are open.
    HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
    // An ASSERT in this void helper returns only from age, so the calling test carries on after
    // the failure is recorded.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << p.string();
    const FILETIME t = file_time_of(now_secs() - days * kDay);
    // Creation, last-access and last-write times all get the same aged value.
    ASSERT_TRUE(::SetFileTime(h, &t, &t, &t));
    ::CloseHandle(h);
}

// The temporary stream is flushed and closed at the end of the statement, so the file holds
// exactly that many bytes on return.
void write(const fs::path& p, size_t bytes) { std::ofstream(p, std::ios::binary) << std::string(bytes, 'x'); }

class WindowsTempCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / (L"kf-tempclean-" + std::to_wstring(::GetCurrentProcessId()));
        // Clears what an earlier run with the same process id may have left, so create_directory
        // succeeds.
        fs::remove_all(root);
        ASSERT_TRUE(fs::create_directory(root));
        opt.root = root;
        // Two days back: items aged 5 or 9 days fall before the cutoff, items just made fall after
        // it.
        opt.cutoff.tv_sec = static_cast<time_t>(now_secs() - 2 * kDay);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root, ec);
    }
    fs::path root;
    TempCleanupOptions opt;
};

TEST_F(WindowsTempCleanup, OldFilesGoNewAndHeldFilesStay) {
    write(root / L"old-\u00e9t\u00e9.log", 100);
    age(root / L"old-\u00e9t\u00e9.log", 5);
    write(root / "new.log", 7);
    write(root / "held.dat", 30);
    age(root / "held.dat", 5);
    fs::create_directories(root / "old-empty");
    age(root / "old-empty", 5);
    fs::create_directories(root / "new-empty");
    fs::create_directories(root / "old-with-new");
    write(root / "old-with-new" / "fresh.tmp", 3);
    // Folders are aged after their contents are written, since adding an entry changes a folder's
    // modification time.
    age(root / "old-with-new", 5);
    fs::create_directories(root / "old-with-old");
    write(root / "old-with-old" / "stale.tmp", 1000);
    age(root / "old-with-old" / "stale.tmp", 9);
    age(root / "old-with-old", 5);

    // Another program holds this one open (as an editor or a running installer would).
    HANDLE held = ::CreateFileW((root / "held.dat").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    // The handle shares reading only, so the clean-up cannot get delete access and counts held.dat
    // as in use. It stays open across the call and is closed before the checks, so TearDown can
    // remove it.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const TempCleanupCounts counts = clean_temp_folder(opt);
    ::CloseHandle(held);

    // Removed: the é-named log (100 bytes) and old-with-old/stale.tmp (1000 bytes), giving 2 files
    // and 1100 bytes; folders are not counted as files.
    EXPECT_EQ(counts.files_removed, 2u);
    EXPECT_EQ(counts.bytes_freed, 1100u);
    EXPECT_EQ(counts.in_use, 1u);
    EXPECT_FALSE(fs::exists(root / L"old-\u00e9t\u00e9.log"));
    // old-with-old goes because its only file went first, while old-with-new stays because
    // fresh.tmp is new.
    EXPECT_FALSE(fs::exists(root / "old-with-old"));
    EXPECT_FALSE(fs::exists(root / "old-empty"));
    for (const char* kept : {"new.log", "held.dat", "new-empty", "old-with-new/fresh.tmp"})
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    EXPECT_TRUE(fs::exists(root));

    const auto message = temp_cleanup_output(counts).message;
    EXPECT_EQ(message, "Cleared 2 temporary files (1.1 KB). 1 were in use and were left alone.");
}

// A failed GetFileAttributesExW leaves data zeroed, so the time returned is older than any cutoff
// and the caller skips.
FILETIME creation_time(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data);
    return data.ftCreationTime;
}

TEST_F(WindowsTempCleanup, AFileThatArrivedRecentlyStaysWhateverItsModificationTime) {
    // Unpacked and copied files keep their source's old modification time but arrived just now.
    write(root / "unpacked.txt", 9);
    HANDLE h = ::CreateFileW((root / "unpacked.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const FILETIME old = file_time_of(now_secs() - 30 * kDay);
    // Only the last-write time moves, 30 days back; the creation time stays at the moment of
    // writing, after the cutoff.
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &old));
    ::CloseHandle(h);
    const FILETIME created = creation_time(root / "unpacked.txt");
    const FILETIME cutoff = file_time_of(opt.cutoff.tv_sec);
    if (::CompareFileTime(&created, &cutoff) < 0)
        GTEST_SKIP() << "this file system does not keep creation times (Wine on a Linux file system reports an "
                        "older time); needs a real Windows machine";

    const TempCleanupCounts counts = clean_temp_folder(opt);
    EXPECT_EQ(counts.files_removed, 0u);
    EXPECT_TRUE(fs::exists(root / "unpacked.txt"));
}

TEST_F(WindowsTempCleanup, NothingBelowTheDepthLimitIsTouched) {
    fs::path deep = root;
    // Nine nested folders, d1 to d9, each holding one 5-day-old file; the folders themselves are
    // new and not empty, so they stay.
    for (int level = 1; level <= 9; ++level) {
        deep /= "d" + std::to_string(level);
        fs::create_directory(deep);
        write(deep / "old.tmp", 1);
        age(deep / "old.tmp", 5);
    }
    const TempCleanupCounts counts = clean_temp_folder(opt);
    // 8 files go, from d1 to d8; the one in d9 lies past the walk's limit and stays.
    EXPECT_EQ(counts.files_removed, 8u);
    EXPECT_TRUE(fs::exists(deep / "old.tmp"));
    EXPECT_FALSE(fs::exists(deep.parent_path() / "old.tmp"));
}

TEST_F(WindowsTempCleanup, AMissingFolderCountsNothing) {
    opt.root = root / "not-there";
    const TempCleanupCounts counts = clean_temp_folder(opt);
    // A missing root is not an error: the sum is zero only if all three counts are zero.
    EXPECT_EQ(counts.files_removed + counts.bytes_freed + counts.in_use, 0u);
}

}  // namespace
}  // namespace kf::actions
