// Whole-file replacement and reading on Windows, against the real file system.
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/windows/win32.h"

namespace kf {
namespace {

namespace fs = std::filesystem;

// Builds a folder under the temp directory that is unique to this test and this process, removing
// any leftover from an earlier run first. That way the directory counts below start from nothing,
// and the process id keeps test processes that run at the same time apart.
fs::path fresh_dir(const std::wstring& name) {
    auto d = fs::temp_directory_path() / (L"kf-atomic-" + name + L"-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

TEST(WindowsAtomicFile, ReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
    auto dir = fresh_dir(L"replace");
    auto p = dir / L"state.json";
    ASSERT_TRUE(atomic_write_file(p, "first, the longer one"));
    ASSERT_TRUE(atomic_write_file(p, "second"));  // rename() would refuse: the file exists
    auto got = read_file(p);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "second");
    // Exactly one entry in the folder shows that no intermediate file used by the write was left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // Another program holding the file for a moment (a scanner, a reader) only delays it.
    HANDLE reader = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread closer([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::CloseHandle(reader);
    });
    auto third = atomic_write_file(p, "third");
    EXPECT_TRUE(third.ok()) << third.error();
    // The thread is joined before the read-back so the handle is surely closed and no thread
    // outlives the test.
    closer.join();
    got = read_file(p);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "third");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(WindowsAtomicFile, BytesAreWrittenAndReadAsTheyAre) {
    // Text mode would turn the line feeds into CR LF and stop reading at 0x1A.
    const std::string content(
        "a\nb\r\nc\x1a"
        "d\0e\n\n\r",
        13);
    auto dir = fresh_dir(L"binary");
    auto p = dir / L"bytes.bin";
    ASSERT_TRUE(atomic_write_file(p, content));
    // A size of exactly 13 bytes shows no CR was added. Equal content on read-back shows reading
    // neither stopped at the 0x1A byte nor lost the NUL.
    EXPECT_EQ(fs::file_size(p), 13u);
    auto got = read_file(p);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, content);
    ASSERT_TRUE(append_to_file(p, content));
    got = read_file(p);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, content + content);
    // Hashing the file must match hashing the same bytes in memory, so sha256_file_hex also reads
    // without any text translation.
    EXPECT_EQ(sha256_file_hex(p), sha256_hex(content + content));
    fs::remove_all(dir);
}

TEST(WindowsAtomicFile, FailuresSayWhatAndWhy) {
    auto dir = fresh_dir(L"errors");
    struct Case {
        fs::path path;
        bool write;
        std::string starts_with;
        std::string why;
    };
    // Each case checks that the message starts with the step that failed and contains the system
    // text for the expected code. A folder passed to read_file is reported with the generic EISDIR
    // message.
    const Case cases[] = {
        {dir / L"no-folder" / L"x.json", true, "cannot create ", win::error_text(ERROR_PATH_NOT_FOUND)},
        {dir / L"missing.json", false, "cannot open ", win::error_text(ERROR_FILE_NOT_FOUND)},
        {dir, false, "not a file: ", std::generic_category().message(EISDIR)},
    };
    for (const auto& c : cases) {
        const std::string error = c.write ? atomic_write_file(c.path, "x").error() : read_file(c.path).error();
        EXPECT_FALSE(error.empty());
        // rfind from position 0 can only match at the start, so this works as a starts-with test.
        EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    std::string error;
    // Failure is reported through the return value, and only the bare system message, with no
    // prefix, goes to the out-parameter.
    EXPECT_FALSE(sha256_file_hex(dir / L"missing.bin", &error));
    EXPECT_EQ(error, win::error_text(ERROR_FILE_NOT_FOUND));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kf
