/*
 * Tests SodiumDataProtection, which encrypts small secrets into blobs under a 32-byte key kept
 * either through the Secret Service or in a key file under XDG_CONFIG_HOME. The fixture gives each
 * test a fresh temporary config folder, and no_store() turns the Secret Service off so the key
 * file is used. A blob is a 24-byte nonce, a 16-byte MAC and ciphertext as long as the plaintext.
 * The tests cover round trips, refusal of altered or foreign blobs, that reading never creates a
 * key, and that a bad or linked key file is left in place and refused.
 */
#include "platform/linux/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/crypto.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kf::platform::SodiumDataProtection;

namespace {

class DataProtectionTest : public ::testing::Test {
protected:
    // Ends the test early if TempDir gave no path.
    void SetUp() override { ASSERT_FALSE(root_.empty()); }
    fs::path key_path() const { return root_ / "com.kelpford.desktop" / kf::platform::kDataProtectionKeyFile; }
    static SodiumDataProtection::Options no_store() { return {.use_secret_service = false, .key_dir = std::nullopt}; }

    // Order matters: members initialise top to bottom, so root_ reads dir_ and config_ reads
    // root_. Moving them would read members that are not yet initialised.
    kf::testing::TempDir dir_{"kf-dp"};
    fs::path root_ = dir_.path;
    kf::testing::EnvGuard config_{"XDG_CONFIG_HOME", root_.string()};
};

TEST_F(DataProtectionTest, RoundTripsAndMakesAPrivateKeyFile) {
    SodiumDataProtection dp(no_store());
    for (const std::string& plain : {std::string(), std::string("device-token-123"), std::string("ünïcødé ✓"),
                                     std::string(5000, 'x'), std::string("a\0b", 3)}) {
        auto blob = dp.protect(plain);
        ASSERT_TRUE(blob);
        // The overhead is 24+16 bytes over the plaintext, even when the plaintext is empty.
        EXPECT_EQ(blob->size(), plain.size() + 24 + 16);
        EXPECT_EQ(blob->find("device-token-123"), std::string::npos);
        auto back = dp.unprotect(*blob);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plain);
    }
    EXPECT_EQ(dp.key_source(), SodiumDataProtection::KeySource::KeyFile);
    struct stat st {};
    ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
    // The key file is mode 0600 and holds 32 raw bytes; its folder is mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(key_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataProtectionTest, SameSecretGivesDifferentBlobs) {
    SodiumDataProtection dp(no_store());
    auto a = dp.protect("secret");
    auto b = dp.protect("secret");
    ASSERT_TRUE(a && b);
    // A fresh nonce on each call makes equal plaintexts encrypt differently.
    EXPECT_NE(*a, *b);
}

// A second instance finds the key file the first one wrote under the same XDG_CONFIG_HOME.
TEST_F(DataProtectionTest, AnotherInstanceOfTheSameUserReadsTheBlob) {
    std::string blob;
    {
        SodiumDataProtection dp(no_store());
        blob = dp.protect("the-signing-secret").value();
    }
    SodiumDataProtection again(no_store());
    EXPECT_EQ(again.unprotect(blob).value_or("<none>"), "the-signing-secret");
}

TEST_F(DataProtectionTest, EnvironmentSwitchAlsoSkipsTheSecretService) {
    ::setenv("KF_NO_SECRET_SERVICE", "1", 1);
    SodiumDataProtection dp;  // default options would try the Secret Service
    auto blob = dp.protect("x");
    ::unsetenv("KF_NO_SECRET_SERVICE");
    ASSERT_TRUE(blob);
    EXPECT_EQ(dp.key_source(), SodiumDataProtection::KeySource::KeyFile);
    EXPECT_TRUE(fs::exists(key_path()));
}

// libsecret and the GIO libraries it brings are loaded when a key is first looked up, not when
// the program starts or makes its data protection.
TEST_F(DataProtectionTest, LibsecretIsLoadedWhenAKeyIsFirstLookedUpAndNotBefore) {
    constexpr const char* kChildMark = "KF_SECRET_LOADING_CHILD";
    // The test reruns itself in a new process with kChildMark set, because this process may
    // already have libsecret mapped from earlier tests. The child branch does the checks; the
    // parent checks its exit code and its pass line.
    if (std::getenv(kChildMark)) {
        EXPECT_FALSE(kf::testing::library_mapped("libsecret")) << "loaded at start";
        // A session bus that is named but not there: the Secret Service is asked and fails.
        kf::testing::EnvGuard bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus-here").string()};
        ::unsetenv("KF_NO_SECRET_SERVICE");
        SodiumDataProtection dp;
        EXPECT_FALSE(kf::testing::library_mapped("libsecret")) << "loaded when the data protection was made";
        auto blob = dp.protect("token");
        ASSERT_TRUE(blob);
        EXPECT_TRUE(kf::testing::library_mapped("libsecret")) << "the Secret Service was not asked";
        EXPECT_EQ(dp.key_source(), SodiumDataProtection::KeySource::KeyFile);
        EXPECT_EQ(dp.unprotect(*blob).value_or(""), "token");
        return;
    }
    const auto run = kf::testing::run_test_freshly(
        "DataProtectionTest.LibsecretIsLoadedWhenAKeyIsFirstLookedUpAndNotBefore", kChildMark);
    EXPECT_EQ(run.exit_code, 0) << run.text;
    EXPECT_NE(run.text.find("[  PASSED  ] 1 test"), std::string::npos) << run.text;
}

// A session bus without a Secret Service (or none at all) leaves the key in the key file.
TEST_F(DataProtectionTest, WithoutASecretServiceTheKeyFileIsUsed) {
    // The bus address is saved and restored by hand, since this setenv is not under an EnvGuard.
    const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::optional<std::string> saved_bus = old_bus ? std::optional<std::string>(old_bus) : std::nullopt;
    auto missing = root_ / "no-bus-here";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + missing.string()).c_str(), 1);
    ::unsetenv("KF_NO_SECRET_SERVICE");
    SodiumDataProtection dp;
    auto blob = dp.protect("token");
    // It is restored before the assertions, so a failing ASSERT cannot leave the missing bus
    // address behind for later tests.
    if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(blob);
    EXPECT_EQ(dp.key_source(), SodiumDataProtection::KeySource::KeyFile);
    EXPECT_EQ(dp.unprotect(*blob).value_or(""), "token");
}

TEST_F(DataProtectionTest, RefusesTamperedTruncatedAndForeignBlobs) {
    SodiumDataProtection dp(no_store());
    const std::string blob = dp.protect("device-token").value();
    struct Case {
        const char* name;
        std::string blob;
    };
    std::string flipped_nonce = blob;
    // Flips one bit each in the nonce, the MAC and the last ciphertext byte; each change must fail
    // authentication.
    flipped_nonce[0] ^= 1;
    std::string flipped_mac = blob;
    flipped_mac[24] = static_cast<char>(flipped_mac[24] ^ 0x80);
    std::string flipped_text = blob;
    flipped_text.back() ^= 1;
    std::string foreign;
    {
        // A blob made under another user's key (another key folder).
        auto other_dir = root_ / "other";
        // A separate key_dir gives this instance its own key.
        SodiumDataProtection other({.use_secret_service = false, .key_dir = other_dir});
        foreign = other.protect("device-token").value();
    }
    const Case cases[] = {
        {"nonce changed", flipped_nonce},
        {"mac changed", flipped_mac},
        {"cipher text changed", flipped_text},
        {"truncated", blob.substr(0, blob.size() - 1)},
        {"only nonce and mac", blob.substr(0, 40)},
        {"too short", blob.substr(0, 10)},
        {"empty", ""},
        {"extended", blob + "x"},
        {"other key", foreign},
    };
    for (const auto& c : cases) EXPECT_FALSE(dp.unprotect(c.blob)) << c.name;
    EXPECT_EQ(dp.unprotect(blob).value_or(""), "device-token");
}

TEST_F(DataProtectionTest, ReadingNeverMakesAKey) {
    SodiumDataProtection dp(no_store());
    // Even a 60-byte blob that fails to decrypt must leave no key file behind and key_source at
    // None.
    std::string fake_blob(60, 'z');
    EXPECT_FALSE(dp.unprotect(fake_blob));
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_EQ(dp.key_source(), SodiumDataProtection::KeySource::None);
}

// A key file of the wrong length makes protect fail, and the file keeps its old contents.
TEST_F(DataProtectionTest, AKeyFileThatCannotBeTheKeyIsNeverReplaced) {
    fs::create_directories(key_path().parent_path());
    {
        std::ofstream f(key_path(), std::ios::binary);
        f << "short";
    }
    SodiumDataProtection dp(no_store());
    EXPECT_FALSE(dp.protect("x"));
    std::string content;
    std::ifstream f(key_path(), std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(f), {});
    EXPECT_EQ(content, "short");
}

TEST_F(DataProtectionTest, ALinkInPlaceOfTheKeyFileIsRefused) {
    fs::create_directories(key_path().parent_path());
    auto target = root_ / "elsewhere.key";
    {
        std::ofstream f(target, std::ios::binary);
        f << std::string(32, 'k');
    }
    // A symlink is refused even when its target holds 32 bytes.
    fs::create_symlink(target, key_path());
    SodiumDataProtection dp(no_store());
    EXPECT_FALSE(dp.protect("x"));
}

TEST_F(DataProtectionTest, KeyIsNeverWrittenIntoTheBlob) {
    SodiumDataProtection dp(no_store());
    // Searches the blob for the 32 key bytes read back from the key file.
    auto blob = dp.protect(std::string(64, '\0')).value();
    std::string key;
    std::ifstream f(key_path(), std::ios::binary);
    key.assign(std::istreambuf_iterator<char>(f), {});
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(blob.find(key), std::string::npos);
}

}  // namespace
