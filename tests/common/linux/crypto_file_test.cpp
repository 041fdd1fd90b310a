/*
 * Checks that sha256_file_hex matches sha256_hex of the same bytes for a file longer than one
 * read, and that a successful call leaves the error string untouched. A missing file and a folder
 * give no digest, with the error set to the strerror text of ENOENT and EISDIR.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/crypto.h"

namespace kf {
namespace {

TEST(Crypto, FileDigestReadsPastOneBlockAndSaysWhyItCannotRead) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kf_crypto_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string content = std::string((1 << 20) + 3, 'a') + "end";  // more than one read
    std::ofstream(dir / "big.bin", std::ios::binary) << content;

    EXPECT_EQ(sha256_file_hex(dir / "big.bin"), sha256_hex(content));
    std::string error = "untouched";
    EXPECT_EQ(sha256_file_hex(dir / "big.bin", &error), sha256_hex(content));
    EXPECT_EQ(error, "untouched");

    struct Case {
        fs::path path;
        int err;
    };
    // Passing the folder itself as the file is what produces EISDIR.
    const Case cases[] = {{dir / "missing.bin", ENOENT}, {dir, EISDIR}};
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(sha256_file_hex(c.path, &error)) << c.path;
        EXPECT_EQ(error, std::strerror(c.err)) << c.path;
        // Without an error pointer the call must still report failure.
        EXPECT_FALSE(sha256_file_hex(c.path)) << c.path;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kf
