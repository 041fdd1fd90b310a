// The release key is checked while configuring, with the program's own rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "build_config.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "update/signature.h"

namespace kf::update {
namespace {

// The key is checked while configuring, with the same rules; a release build without its
// own key, or with the development key, does not configure at all.
TEST(UpdateKey, ConfigureTimeCheck) {
    // The test needs minisign to make a fresh key, so without it the test is skipped rather than
    // failed.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    namespace fs = std::filesystem;
    // The source tree is taken to be two directories above the fixtures directory, and both the
    // cmake script and the project are found from there.
    const fs::path source = fs::path(KF_FIXTURES_DIR).parent_path().parent_path();
    // The process id keeps runs made at the same time apart, and removing the directory first
    // clears what an earlier run left.
    auto dir = fs::temp_directory_path() / ("kf-keycheck-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The -W flag makes a key without a password, so nothing waits for input; the output is
    // discarded and only the exit code is checked.
    ASSERT_EQ(std::system(("minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.key").string() +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    std::string pub;
    {
        auto read_back = read_file(dir / "k.pub");
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        pub = std::move(*read_back);
    }
    // The script and the reader both take the key file's base64, and both the padded and the
    // unpadded forms must pass.
    std::string padded = base64_encode(pub), unpadded = padded;
    while (unpadded.back() == '=') unpadded.pop_back();
    // Runs cmake with its output sent to a file, then returns the exit code together with that
    // output, or with empty output when the file cannot be read.
    auto run = [&](const std::string& args) {
        std::string cmd = "cmake " + args + " >'" + (dir / "out.txt").string() + "' 2>&1";
        int rc = std::system(cmd.c_str());
        std::string out;
        if (auto read_back = read_file(dir / "out.txt"); read_back.ok()) out = std::move(*read_back);
        return std::make_pair(rc, out);
    };
    // In the leading-zero case, the id bytes 01 to 07 and then 00, read from last to first, give
    // 0007060504030201, which is printed as 7060504030201; changing its last digit names another
    // key.
    struct KeyCase {
        const char* name;
        std::string key;
        bool ok;
    } keys[] = {
        {"minisign -G key, padded", padded, true},
        {"minisign -G key, unpadded", unpadded, true},
        {"development key", KF_UPDATE_PUBKEY, true},
        // minisign prints the id as a number: an id whose top byte is 0 loses its zeros.
        {"id printed without leading zeros",
         base64_encode("untrusted comment: minisign public key 7060504030201\n" +
                       base64_encode(std::string("Ed\x01\x02\x03\x04\x05\x06\x07\x00", 10) + std::string(32, '\x11')) +
                       "\n"),
         true},
        {"id naming another key",
         base64_encode("untrusted comment: minisign public key 7060504030202\n" +
                       base64_encode(std::string("Ed\x01\x02\x03\x04\x05\x06\x07\x00", 10) + std::string(32, '\x11')) +
                       "\n"),
         false},
        {"key file itself instead of its base64", pub, false},
        {"truncated", padded.substr(0, 100), false},
    };
    // Each key goes to the cmake script in script mode, and an exit code of zero means the key was
    // accepted.
    for (const auto& k : keys) {
        auto [rc, out] = run("-DKEY='" + k.key + "' -P '" + (source / "cmake" / "update_key.cmake").string() + "'");
        EXPECT_EQ(rc == 0, k.ok) << k.name << ": " << out;
        // The program's own reader agrees.
        EXPECT_EQ(parse_update_pubkey(k.key).ok(), k.ok) << k.name;
    }
    // Each case configures the whole project with Ninja, and it must fail and print the given
    // message.
    struct BuildCase {
        const char* name;
        std::string args;
        const char* says;
    } builds[] = {
        {"release without a key", "-DCMAKE_BUILD_TYPE=Release", "A release build needs its release key"},
        {"release preset setting without a key", "-DKF_RELEASE_BUILD=ON", "A release build needs its release key"},
        {"release with the development key", "-DKF_RELEASE_BUILD=ON -DKF_UPDATE_PUBKEY=" KF_UPDATE_PUBKEY,
         "cannot use the development update key"},
        {"a broken key", "-DKF_UPDATE_PUBKEY=" + padded.substr(0, 100), "is not a minisign public key"},
    };
    for (const auto& b : builds) {
        // Removing the build directory lets each configure start without the cache left by the
        // case before.
        fs::remove_all(dir / "build");
        auto [rc, out] = run("-S '" + source.string() + "' -B '" + (dir / "build").string() + "' -G Ninja " + b.args);
        EXPECT_NE(rc, 0) << b.name;
        EXPECT_NE(out.find(b.says), std::string::npos) << b.name << ": " << out;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kf::update
