/*
 * Tests the updater's four stages: reading a release manifest, checking a minisign-style release
 * signature, unpacking a package into a versioned folder, and choosing which installed program to
 * start, plus the update lock. TestKey builds Ed25519 keys and signature files in-process, so most
 * signature cases need no outside tool. The two tests that run the minisign program are skipped
 * when it is not on the PATH. Each filesystem test works in a temporary folder named with the
 * process id, so parallel runs do not collide, and deletes that folder at its end.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "build_config.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "main/updater.h"
#include "package_fixture.h"

namespace kf::shell::update {
namespace {

namespace fs = std::filesystem;

// A throw-away minisign key made in the test.
struct TestKey {
    // Fresh libsodium key pair per instance, so two TestKey objects never share a key; the "other
    // key" case relies on that.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Eight-byte key id written into both the public key and each signature; the verifier compares
    // the two.
    std::string id = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    TestKey() {
        // The key pair must not be made before sodium_init succeeds, so a failure aborts the whole
        // test binary.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }
    // Builds a public key in minisign file form: a comment line carrying the id as uppercase hex
    // (bytes written from the last to the first), then base64 of "Ed", the id and the 32-byte key.
    // The whole file is base64-encoded again with its '=' padding stripped, so the "good" case
    // passes only if verify_release accepts unpadded text.
    std::string pubkey_text() const {
        std::string hex;
        static const char* d = "0123456789ABCDEF";
        for (int i = 7; i >= 0; --i) {
            auto c = static_cast<unsigned char>(id[static_cast<size_t>(i)]);
            hex += d[c >> 4];
            hex += d[c & 15];
        }
        std::string file = "untrusted comment: minisign public key: " + hex + "\n" +
                           base64_encode("Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32)) + "\n";
        std::string b64 = base64_encode(file);
        while (b64.back() == '=') b64.pop_back();
        return b64;
    }
    // Produces a four-line minisign signature file. With alg "ED" the BLAKE2b-512 hash of data is
    // signed; with any other alg the raw bytes are. key_id replaces the embedded id to make a
    // mismatching signature.
    std::string sign(const std::string& data, const std::string& trusted, const std::string& alg = "ED",
                     std::optional<std::string> key_id = std::nullopt) const {
        std::string msg = data;
        if (alg == "ED") {
            Blake2b512 h;
            h.update(data.data(), data.size());
            msg = h.final_bytes();
        }
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
        std::string s(reinterpret_cast<char*>(sig), 64);
        // The global signature covers the 64-byte signature followed by the trusted comment, so
        // any later edit to the comment breaks it.
        std::string global_msg = s + trusted;
        unsigned char gsig[64];
        crypto_sign_detached(gsig, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk);
        return "untrusted comment: signature from minisign secret key\n" + base64_encode(alg + key_id.value_or(id) + s) +
               "\ntrusted comment: " + trusted + "\n" + base64_encode(std::string(reinterpret_cast<char*>(gsig), 64)) +
               "\n";
    }
};

// Hashes package bytes the way verify_release expects to receive them, matching the prehash that
// sign uses for "ED".
std::string blake(const std::string& data) {
    Blake2b512 h;
    h.update(data.data(), data.size());
    return h.final_bytes();
}

TEST(Manifest, DecidesBetweenUpdateUpToDateAndError) {
    SemVer current = *parse_semver("1.2.0");
    // The manifest carries the signature base64-encoded; the last check expects read_manifest to
    // store the decoded text.
    std::string sig = base64_encode("untrusted comment: x\n");
    // Makes a manifest with one platform entry, so a release for another platform yields UpToDate,
    // not Error.
    auto manifest = [&](const std::string& version, const std::string& platform) {
        return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
               platform + R"(":{"url":"https://example.invalid/k.tar.gz","signature":")" + sig + R"("}}})";
    };
    struct Case {
        std::string body;
        CheckOutcome want;
    } cases[] = {
        {manifest("1.3.0", "linux-x86_64"), CheckOutcome::Update},
        {manifest("v1.2.1", "linux-x86_64"), CheckOutcome::Update},
        {manifest("1.2.0", "linux-x86_64"), CheckOutcome::UpToDate},
        {manifest("1.1.9", "linux-x86_64"), CheckOutcome::UpToDate},
        {manifest("1.3.0", "windows-x86_64"), CheckOutcome::UpToDate},
        {manifest("one", "linux-x86_64"), CheckOutcome::Error},
        {"<html>", CheckOutcome::Error},
        {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"u","signature":"%%%"}}})", CheckOutcome::Error},
        {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":7,"signature":""}}})", CheckOutcome::Error},
        {R"([1,2])", CheckOutcome::Error},
    };
    // Covers a leading "v" on the version, equal and lower versions, non-JSON, bad base64, a
    // non-string url and a non-object root.
    for (const auto& c : cases) EXPECT_EQ(read_manifest(c.body, current, "linux-x86_64").outcome, c.want) << c.body;
    // With a newer version installed than the one running, only a newer one than that counts.
    const SemVer installed = *parse_semver("1.4.0");
    struct Installed {
        std::string version;
        CheckOutcome want;
    } with_installed[] = {
        {"1.3.0", CheckOutcome::UpToDate},
        {"1.4.0", CheckOutcome::UpToDate},
        {"1.4.1", CheckOutcome::Update},
    };
    // Passing installed 1.4.0 raises the bar: 1.3.0 beats the running 1.2.0 but not 1.4.0, so only
    // 1.4.1 is an Update.
    for (const auto& c : with_installed)
        EXPECT_EQ(read_manifest(manifest(c.version, "linux-x86_64"), current, "linux-x86_64", installed).outcome, c.want)
            << c.version;
    // The parsed release keeps the version, url and decoded signature text.
    auto r = read_manifest(manifest("1.3.0", "linux-x86_64"), current, "linux-x86_64");
    ASSERT_TRUE(r.release);
    EXPECT_EQ(r.release->version, "1.3.0");
    EXPECT_EQ(r.release->url, "https://example.invalid/k.tar.gz");
    EXPECT_EQ(r.release->signature, "untrusted comment: x\n");
}

TEST(ReleaseSignature, OnlyAGoodSignatureForThisVersionPasses) {
    TestKey key;
    TestKey other;
    const std::string pkg = "package bytes";
    const std::string hash = blake(pkg);
    // The trusted comment holds several space-separated fields, and version:1.3.0 is one of them.
    const std::string good_comment = "timestamp:1765000000 file:kelpford-1.3.0.tar.gz version:1.3.0";
    std::string tampered_comment = key.sign(pkg, good_comment);
    // Swaps the 13-character "version:1.3.0" for "version:1.4.0" after signing, so only the global
    // signature can catch it.
    tampered_comment.replace(tampered_comment.find("version:1.3.0"), 13, "version:1.4.0");
    // The cases cover a genuinely signed older release, which must not pass as 1.3.0; "1.3.00",
    // which must not match by prefix; a file missing its global signature line; and undecodable
    // base64.
    struct Case {
        const char* name;
        std::string sig;
        std::string hash;
        bool ok;
    } cases[] = {
        {"good", key.sign(pkg, good_comment), hash, true},
        {"legacy unhashed form", key.sign(pkg, good_comment, "Ed"), hash, false},
        {"unknown algorithm", key.sign(pkg, good_comment, "XX"), hash, false},
        {"other key", other.sign(pkg, good_comment), hash, false},
        {"foreign key id", key.sign(pkg, good_comment, "ED", std::string(8, 'z')), hash, false},
        {"other file", key.sign("other bytes", good_comment), hash, false},
        {"edited trusted comment", tampered_comment, hash, false},
        {"old release served as new", key.sign(pkg, "version:1.2.9"), hash, false},
        {"version only as a prefix", key.sign(pkg, "version:1.3.00"), hash, false},
        {"three lines", "untrusted comment: x\nAAAA\ntrusted comment: y\n", hash, false},
        {"bad base64", "untrusted comment: x\n%%%%\ntrusted comment: y\nAAAA\n", hash, false},
    };
    // why receives the reason for a refusal and is printed when a case fails.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(verify_release(key.pubkey_text(), c.sig, c.hash, "1.3.0", &why), c.ok) << c.name << ": " << why;
    }
}

// The release tool is Debian's minisign; its signatures must verify with the built-in key.
TEST(ReleaseSignature, MinisignToolSignaturesVerify) {
    // Skipped rather than failed when minisign is not on the PATH.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    auto dir = fs::temp_directory_path() / ("kf-minisign-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto pkg = dir / "kelpford-1.3.0-linux-x86_64.tar.gz";
    ASSERT_TRUE(atomic_write_file(pkg, std::string(100000, 'k')));
    // The fixture secret key must pair with the built-in KF_UPDATE_PUBKEY; stdin is /dev/null so
    // the command cannot wait on the terminal.
    std::string cmd = "minisign -S -s " KF_FIXTURES_DIR "/update/TEST-ONLY-secret.key -m '" + pkg.string() +
                      "' -t 'version:1.3.0 file:kelpford-1.3.0-linux-x86_64.tar.gz' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string sig, data;
    ASSERT_TRUE(read_file(pkg.string() + ".minisig", sig));
    ASSERT_TRUE(read_file(pkg, data));
    std::string why;
    EXPECT_TRUE(verify_release(KF_UPDATE_PUBKEY, sig, blake(data), "1.3.0", &why)) << why;
    // The same signature must fail once the hashed bytes change.
    EXPECT_FALSE(verify_release(KF_UPDATE_PUBKEY, sig, blake(data + "x"), "1.3.0", &why));
    fs::remove_all(dir);
}

// A key made by the release tool itself (`minisign -G`, whose comment has no colon) verifies
// what the tool signs, given padded or not.
TEST(ReleaseSignature, AFreshMinisignKeyVerifiesItsReleases) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    auto dir = fs::temp_directory_path() / ("kf-minisign-g-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // -W generates a key pair without a password, so signing needs no input.
    std::string gen = "minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.key").string() +
                      "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    auto pkg = dir / "kelpford-1.3.0.tar.gz";
    ASSERT_TRUE(atomic_write_file(pkg, std::string(5000, 'p')));
    std::string sign = "minisign -S -s '" + (dir / "k.key").string() + "' -m '" + pkg.string() +
                       "' -t 'version:1.3.0' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    std::string pub, sig, data;
    ASSERT_TRUE(read_file(dir / "k.pub", pub));
    ASSERT_TRUE(read_file(pkg.string() + ".minisig", sig));
    ASSERT_TRUE(read_file(pkg, data));
    // The generated .pub file is base64-encoded whole, and both the padded and unpadded forms must
    // be accepted.
    std::string padded = base64_encode(pub), unpadded = padded;
    while (unpadded.back() == '=') unpadded.pop_back();
    for (const auto& key : {padded, unpadded}) {
        std::string why;
        EXPECT_TRUE(verify_release(key, sig, blake(data), "1.3.0", &why)) << key << ": " << why;
        EXPECT_FALSE(verify_release(key, sig, blake(data + "x"), "1.3.0", &why));
        // The built-in key must refuse a signature made by this fresh key.
        EXPECT_FALSE(verify_release(KF_UPDATE_PUBKEY, sig, blake(data), "1.3.0", &why)) << "another key";
    }
    fs::remove_all(dir);
}

TEST(InstallPackage, UnpacksBesideAndSwitchesCurrent) {
    auto dir = fs::temp_directory_path() / ("kf-install-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto root = dir / "versions";
    make_package(dir / "good.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}, {"lib/libx.so", "x"}});
    std::string why;
    // On success it returns the path to the unpacked program.
    auto exe = install_package(dir / "good.tar.gz", root, "1.3.0", &why);
    ASSERT_TRUE(exe.has_value()) << why;
    // current is a relative link naming only the version folder.
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.3.0"));
    EXPECT_TRUE(fs::exists(*exe));
    make_package(dir / "next.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexit 1\n"}});
    ASSERT_TRUE(install_package(dir / "next.tar.gz", root, "1.4.0", &why)) << why;

    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.4.0"));
    // Switching moves only the link; the earlier version's files remain on disk.
    EXPECT_TRUE(fs::exists(root / "1.3.0" / "bin" / "kelpford"));  // the old one stays until cleaned up

    struct Bad {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
    } bad[] = {
        {"escapes with ..", {{"bin/kelpford", "x"}, {"../escaped", "x"}}},
        {"absolute path", {{"bin/kelpford", "x"}, {"/tmp/kf-absolute-escape", "x"}}},
        {"link out", {{"bin/kelpford", "x"}, {"lib", "->/etc"}}},
        {"no program", {{"README", "x"}}},
    };
    // Each bad package must leave no 9.9.9 folder behind and current still pointing at 1.4.0.
    for (const auto& b : bad) {
        auto pkg = dir / "bad.tar.gz";
        fs::remove(pkg);
        make_package(pkg, b.entries);
        EXPECT_FALSE(install_package(pkg, root, "9.9.9", &why)) << b.name;
        EXPECT_FALSE(fs::exists(root / "9.9.9")) << b.name;
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.4.0")) << b.name;
    }
    // Neither escaping entry was written outside the versions root.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/kf-absolute-escape"));
    // A version string containing ".." is refused, since it becomes a folder name.
    EXPECT_FALSE(install_package(dir / "good.tar.gz", root, "../1.0.0", &why));
    fs::remove_all(dir);
}

// Never backwards, and the installed version is left alone when offered again.
TEST(InstallPackage, NeverLowerAndTheInstalledVersionStaysUntouched) {
    auto dir = fs::temp_directory_path() / ("kf-install-order-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto root = dir / "versions";
    make_package(dir / "p.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}});
    std::string why;
    ASSERT_TRUE(install_package(dir / "p.tar.gz", root, "1.3.0", &why)) << why;
    struct stat before {};
    // The inode of the installed program, compared below.
    ASSERT_EQ(::stat((root / "current/bin/kelpford").c_str(), &before), 0);
    // Again the same version: nothing is unpacked or moved (the running program's file stays).
    auto again = install_package(dir / "p.tar.gz", root, "1.3.0", &why);
    ASSERT_TRUE(again) << why;
    struct stat after {};
    ASSERT_EQ(::stat(again->c_str(), &after), 0);
    // An unchanged inode shows the file was not rewritten or replaced, so a running copy is
    // unaffected.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // 1.3.0-rc.1 is a pre-release and ranks below 1.3.0 under SemVer, so it is refused like the
    // others.
    for (const char* lower : {"1.2.9", "1.3.0-rc.1", "0.9.0"}) {
        EXPECT_FALSE(install_package(dir / "p.tar.gz", root, lower, &why)) << lower;
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.3.0")) << lower;
        EXPECT_FALSE(fs::exists(root / lower)) << lower;
    }
    fs::remove_all(dir);
}

// A signed package is still refused when it unpacks too big or too many entries; the limits
// count what the entries announce and what they really hold.
TEST(InstallPackage, RefusesPackagesBeyondTheLimits) {
    auto dir = fs::temp_directory_path() / ("kf-install-limits-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto root = dir / "versions";
    std::vector<std::pair<std::string, std::string>> many{{"bin/kelpford", "#!/bin/sh\n"}};
    // many holds twelve entries: the program plus eleven files.
    for (int i = 0; i < 11; ++i) many.emplace_back("f" + std::to_string(i), "x");
    // limits is {total bytes, entry count}. 3000 bytes in one file exceed 2048; two 1500-byte
    // files are each under the limit but sum to 3000, so sizes are totalled. Twelve entries fail a
    // limit of 10 but pass a limit of 12, so the count limit is inclusive.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        UnpackLimits limits;
        std::string why;
    } cases[] = {
        {"one large file", {{"bin/kelpford", "#!/bin/sh\n"}, {"bomb", std::string(3000, '\0')}}, {2048, 100},
         "The package would unpack to more than 2048 bytes, so it was not installed."},
        {"many small files adding up", {{"bin/kelpford", "#!/bin/sh\n"}, {"a", std::string(1500, 'a')}, {"b", std::string(1500, 'b')}},
         {2048, 100}, "The package would unpack to more than 2048 bytes, so it was not installed."},
        {"too many entries", many, {1u << 20, 10}, "The package holds more than 10 entries, so it was not installed."},
        {"just within", many, {1u << 20, 12}, ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        make_package(dir / "p.tar.gz", c.entries);
        std::string why;
        auto exe = install_package(dir / "p.tar.gz", root, "1.3.0", &why, c.limits);
        EXPECT_EQ(exe.has_value(), c.why.empty()) << c.name;
        // The refusal message must match exactly, limit value included.
        EXPECT_EQ(why, c.why) << c.name;
        if (!c.why.empty()) {
            EXPECT_FALSE(fs::exists(root / "current")) << c.name;
            // A refusal also removes the staging folder, leaving root empty.
            EXPECT_TRUE(fs::is_empty(root)) << c.name;  // the staging folder went too
        }
        fs::remove(dir / "p.tar.gz");
    }
    fs::remove_all(dir);
}

// Which program starts: the installed one when it is newer, never this program itself.
TEST(Launcher, HandOverOnlyToANewerInstalledProgram) {
    auto dir = fs::temp_directory_path() / ("kf-launcher-" + std::to_string(getpid()));
    fs::remove_all(dir);
    auto root = dir / "versions";
    for (const char* v : {"1.2.0", "1.3.0"}) {
        fs::create_directories(root / v / "bin");
        // 1.2.0 and 1.3.0 are executable; 1.4.0 is written 0644 so it exists but cannot be run.
        ASSERT_TRUE(atomic_write_file(root / v / "bin" / "kelpford", "#!/bin/sh\n", nullptr, 0755));
    }
    fs::create_directories(root / "1.4.0" / "bin");
    ASSERT_TRUE(atomic_write_file(root / "1.4.0" / "bin" / "kelpford", "not runnable", nullptr, 0644));
    // A path that matches no installed program, used as "self" where self should not matter.
    const fs::path elsewhere = "/usr/bin/kelpford-elsewhere";
    struct Case {
        const char* name;
        std::string current;  // "" for none
        std::string running;
        fs::path self;
        bool hands_over;
        bool launcher;
    } cases[] = {
        {"nothing installed", "", "1.2.0", elsewhere, false, false},
        {"newer installed", "1.3.0", "1.2.0", elsewhere, true, true},
        {"same version installed", "1.3.0", "1.3.0", elsewhere, false, true},
        {"the installed program itself", "1.3.0", "1.2.0", root / "1.3.0" / "bin" / "kelpford", false, true},
        {"older installed", "1.2.0", "1.3.0", elsewhere, false, false},
        {"installed but not runnable", "1.4.0", "1.2.0", elsewhere, false, false},
    };
    for (const auto& c : cases) {
        // The empty current string is the "nothing installed" case.
        ASSERT_TRUE(switch_current(root, c.current));
        auto running = *parse_semver(c.running);
        // A handover happens only when the installed version is newer than the running one,
        // runnable, and not this program itself.
        auto target = handover_target(root, running, c.self);
        EXPECT_EQ(target.has_value(), c.hands_over) << c.name;
        // installed_launcher also accepts an installed version equal to the running one, but not
        // an older or non-runnable one.
        auto launcher = installed_launcher(root, running);
        EXPECT_EQ(launcher.has_value(), c.launcher) << c.name;
        // The launcher path goes through the current link, not the version folder.
        if (launcher) EXPECT_EQ(*launcher, root / "current" / "bin" / "kelpford") << c.name;
    }
    fs::remove_all(dir);
}

TEST(UpdateLockTest, OneHolderAtATime) {
    auto path = fs::temp_directory_path() / ("kf-update-lock-" + std::to_string(getpid()));
    {
        UpdateLock first(path);
        ASSERT_TRUE(first.held());
        // A second lock on the same path is refused even within one process.
        UpdateLock second(path);
        EXPECT_FALSE(second.held());
    }
    // Leaving the scope released both objects, so the lock can be taken again.
    UpdateLock third(path);
    EXPECT_TRUE(third.held());
    fs::remove(path);
}

}  // namespace
}  // namespace kf::shell::update
