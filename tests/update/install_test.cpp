/*
 * Tests the updater's parts: reading the release manifest, checking minisign-format signatures
 * against a package's BLAKE2b-512 hash, unpacking packages into version folders behind a current
 * link, choosing which installed program to start, tidying old versions, and the update lock.
 * TestKey makes an Ed25519 key pair with libsodium and writes public keys and signatures in the
 * minisign layout itself, so most signature cases need no outside tool; two tests also run the
 * minisign tool when it is installed. Packages come from make_package or, for entries of any kind,
 * from make_raw_package through libarchive. Tests that touch files work in a TempDir, except the
 * lock tests, which use named files in the temporary folder.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "build_config.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "update/install.h"
#include "update/release.h"
#include "update/signature.h"
#include "support/temp_dir.h"
#include "package_fixture.h"

namespace kf::update {
namespace {

namespace fs = std::filesystem;

// A throw-away minisign key made in the test.
struct TestKey {
    // Ed25519 key pair, sized as libsodium defines it and filled by crypto_sign_keypair in the
    // constructor.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The key id, written into the public key text and, unless sign is given another, into every
    // signature, so a mismatching id can be tested.
    std::string id = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    TestKey() {
        // libsodium must be initialised before any other call, and no test here can go on without
        // keys, so a failure aborts.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }
    // Builds the text verify_release takes as a key: a minisign public key file (a comment naming
    // the id, then the base64 of "Ed", the id and the 32-byte public key), base64-encoded once
    // more with its padding stripped.
    std::string pubkey_text() const {
        std::string hex;
        static const char* d = "0123456789ABCDEF";
        // The id is written as upper-case hex, from its last byte to its first.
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
    // With "ED", the BLAKE2b-512 hash of the data is signed; any other tag signs the raw data,
    // which builds the legacy "Ed" form and unknown tags for the refusal cases. A second signature
    // over the first signature plus the trusted comment binds the comment, so editing the comment
    // breaks that signature.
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
        std::string global_msg = s + trusted;
        unsigned char gsig[64];
        crypto_sign_detached(gsig, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk);
        // Four lines: the untrusted comment, the base64 of tag, key id and signature, the trusted
        // comment, and the base64 of the global signature.
        return "untrusted comment: signature from minisign secret key\n" +
               base64_encode(alg + key_id.value_or(id) + s) + "\ntrusted comment: " + trusted + "\n" +
               base64_encode(std::string(reinterpret_cast<char*>(gsig), 64)) + "\n";
    }
};

// The raw 64-byte hash, the form the tests give verify_release as the package hash.
std::string blake(const std::string& data) {
    Blake2b512 h;
    h.update(data.data(), data.size());
    return h.final_bytes();
}

// Each manifest holds one platform entry, with 1.2.0 running on linux-x86_64, so a manifest that
// lists only windows-x86_64 reads as up to date rather than as an error.
TEST(Manifest, DecidesBetweenUpdateUpToDateAndError) {
    SemVer current = *parse_semver("1.2.0");
    // The manifest carries the signature file base64-encoded; the check at the end shows
    // read_manifest hands it back decoded.
    std::string sig = base64_encode("untrusted comment: x\n");
    auto manifest = [&](const std::string& version, const std::string& platform) {
        return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
               platform + R"(":{"url":"https://example.invalid/k.tar.gz","signature":")" + sig + R"("}}})";
    };
    // "v1.2.1" is read despite its prefix. A pre-release of 1.3.0 outranks 1.2.0, while a
    // pre-release of 1.2.0 ranks below it. Build metadata is left out of the comparison, so
    // 1.2.0+build.9 equals the running version. Leading zeros, surrounding spaces, a doubled
    // prefix and path characters in the metadata make the feed an error.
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
        // Odd versions from a feed that is not signed: judged by precedence, or not read at all.
        {manifest("1.3.0-rc.1", "linux-x86_64"), CheckOutcome::Update},
        {manifest("1.2.0-rc.1", "linux-x86_64"), CheckOutcome::UpToDate},
        {manifest("1.2.0+build.9", "linux-x86_64"), CheckOutcome::UpToDate},
        {manifest("1.2.1+build.9", "linux-x86_64"), CheckOutcome::Update},
        {manifest("01.3.0", "linux-x86_64"), CheckOutcome::Error},
        {manifest("1.3.0 ", "linux-x86_64"), CheckOutcome::Error},
        {manifest(" 1.3.0", "linux-x86_64"), CheckOutcome::Error},
        {manifest("18446744073709551616.0.0", "linux-x86_64"), CheckOutcome::Error},
        {manifest("1.3.0+../../x", "linux-x86_64"), CheckOutcome::Error},
        {manifest("vv1.3.0", "linux-x86_64"), CheckOutcome::Error},
        {"<html>", CheckOutcome::Error},
        // A feed that was read, with a signature that is not even base64: an update whose
        // package check then fails, not a feed that could not be read.
        {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"u","signature":"%%%"}}})", CheckOutcome::Update},
        {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":7,"signature":""}}})", CheckOutcome::Error},
        {R"([1,2])", CheckOutcome::Error},
    };
    // Each failure message includes the body, to show which case went wrong.
    for (const auto& c : cases) EXPECT_EQ(read_manifest(c.body, current, "linux-x86_64").outcome, c.want) << c.body;
    // With a newer version installed than the one running, only a newer one than that counts.
    const SemVer installed = *parse_semver("1.4.0");
    // 1.4.1-rc.1 is an update because any pre-release of 1.4.1 outranks 1.4.0; the long numeric
    // pre-release of 1.4.0 is still read, and it ranks below 1.4.0.
    struct Installed {
        std::string version;
        CheckOutcome want;
    } with_installed[] = {
        {"1.3.0", CheckOutcome::UpToDate},    {"1.4.0", CheckOutcome::UpToDate},
        {"1.4.1", CheckOutcome::Update},      {"1.4.0+other.build", CheckOutcome::UpToDate},
        {"1.4.1-rc.1", CheckOutcome::Update}, {"1.4.0-rc.99999999999999999999", CheckOutcome::UpToDate},
    };
    for (const auto& c : with_installed)
        EXPECT_EQ(read_manifest(manifest(c.version, "linux-x86_64"), current, "linux-x86_64", installed).outcome,
                  c.want)
            << c.version;
    // A manifest that offers an update also returns its release, with version, url and the decoded
    // signature.
    auto r = read_manifest(manifest("1.3.0", "linux-x86_64"), current, "linux-x86_64");
    ASSERT_TRUE(r.release);
    EXPECT_EQ(r.release->version, "1.3.0");
    EXPECT_EQ(r.release->url, "https://example.invalid/k.tar.gz");
    EXPECT_EQ(r.release->signature, "untrusted comment: x\n");
}

// The package, its hash and the expected version 1.3.0 are fixed; each case changes one thing
// about the signature, and only the first may pass.
TEST(ReleaseSignature, OnlyAGoodSignatureForThisVersionPasses) {
    TestKey key;
    TestKey other;
    const std::string pkg = "package bytes";
    const std::string hash = blake(pkg);
    const std::string good_comment = "timestamp:1765000000 file:kelpford-1.3.0.tar.gz version:1.3.0";
    std::string tampered_comment = key.sign(pkg, good_comment);
    // Changes the version inside an already signed trusted comment without signing it again; 13 is
    // the length of "version:1.3.0".
    tampered_comment.replace(tampered_comment.find("version:1.3.0"), 13, "version:1.4.0");
    // The trusted comment must name exactly version:1.3.0, so both version:1.2.9 and
    // version:1.3.00 fail. A signature from another key, or one carrying another key id, fails, as
    // does one over other bytes. Files with three lines or with bad base64 are refused.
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
    for (const auto& c : cases) {
        // Arguments: the public key text, the signature file, the package hash and the version the
        // release must carry; the error text goes into the failure message.
        auto verified = verify_release(key.pubkey_text(), c.sig, c.hash, "1.3.0");
        EXPECT_EQ(verified.ok(), c.ok) << c.name << ": " << verified.error();
    }
}

// The release tool is Debian's minisign; its signatures must verify with the built-in key.
TEST(ReleaseSignature, MinisignToolSignaturesVerify) {
    // Looks for the release tool through the shell and skips the test without it.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    kf::testing::TempDir tmp("kf-minisign");
    const fs::path dir = tmp.path;
    auto pkg = dir / "kelpford-1.3.0-linux-x86_64.tar.gz";
    ASSERT_TRUE(atomic_write_file(pkg, std::string(100000, 'k')));
    // Signs with the test-only secret key from the fixtures; -t sets the trusted comment, and
    // stdin from /dev/null keeps the tool from waiting on terminal input.
    std::string cmd = "minisign -S -s " KF_FIXTURES_DIR "/update/TEST-ONLY-secret.key -m '" + pkg.string() +
                      "' -t 'version:1.3.0 file:kelpford-1.3.0-linux-x86_64.tar.gz' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string sig, data;
    {
        // The tool writes its signature beside the file, under the same name plus ".minisig".
        auto read_back = read_file(pkg.string() + ".minisig");
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        sig = std::move(*read_back);
    }
    {
        auto read_back = read_file(pkg);
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        data = std::move(*read_back);
    }
    // KF_UPDATE_PUBKEY is the key built into the program, so this passes only when it matches the
    // fixture secret key.
    auto verified = verify_release(KF_UPDATE_PUBKEY, sig, blake(data), "1.3.0");
    EXPECT_TRUE(verified) << verified.error();
    // One extra byte changes the hash, and the same signature then fails.
    EXPECT_FALSE(verify_release(KF_UPDATE_PUBKEY, sig, blake(data + "x"), "1.3.0"));
}

// A key made by the release tool itself (`minisign -G`, whose comment has no colon) verifies
// what the tool signs, given padded or not.
TEST(ReleaseSignature, AFreshMinisignKeyVerifiesItsReleases) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    kf::testing::TempDir tmp("kf-minisign-g");
    const fs::path dir = tmp.path;
    // -G makes a new key pair, and -W stores the secret key without a password, so signing needs
    // no input.
    std::string gen = "minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.key").string() +
                      "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    auto pkg = dir / "kelpford-1.3.0.tar.gz";
    ASSERT_TRUE(atomic_write_file(pkg, std::string(5000, 'p')));
    std::string sign = "minisign -S -s '" + (dir / "k.key").string() + "' -m '" + pkg.string() +
                       "' -t 'version:1.3.0' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    std::string pub, sig, data;
    {
        auto read_back = read_file(dir / "k.pub");
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        pub = std::move(*read_back);
    }
    {
        auto read_back = read_file(pkg.string() + ".minisig");
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        sig = std::move(*read_back);
    }
    {
        auto read_back = read_file(pkg);
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        data = std::move(*read_back);
    }
    // The key file's text is passed both as plain base64 and with its padding removed, and
    // verify_release must accept each form.
    std::string padded = base64_encode(pub), unpadded = padded;
    while (unpadded.back() == '=') unpadded.pop_back();
    for (const auto& key : {padded, unpadded}) {
        auto verified = verify_release(key, sig, blake(data), "1.3.0");
        EXPECT_TRUE(verified) << key << ": " << verified.error();
        EXPECT_FALSE(verify_release(key, sig, blake(data + "x"), "1.3.0"));
        // The built-in key belongs to another key pair, so it rejects this signature.
        EXPECT_FALSE(verify_release(KF_UPDATE_PUBKEY, sig, blake(data), "1.3.0")) << "another key";
    }
}

// install_package returns the installed program's path; current is a relative link that names the
// version folder.
TEST(InstallPackage, UnpacksBesideAndSwitchesCurrent) {
    kf::testing::TempDir tmp("kf-install");
    const fs::path dir = tmp.path;
    auto root = dir / "versions";
    make_package(dir / "good.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}, {"lib/libx.so", "x"}});
    auto exe = install_package(dir / "good.tar.gz", root, "1.3.0");
    ASSERT_TRUE(exe.ok()) << exe.error();
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.3.0"));
    EXPECT_TRUE(fs::exists(*exe));
    // A second, later package moves current to 1.4.0 and leaves 1.3.0 in place.
    make_package(dir / "next.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexit 1\n"}});
    auto next = install_package(dir / "next.tar.gz", root, "1.4.0");
    ASSERT_TRUE(next) << next.error();

    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.4.0"));
    EXPECT_TRUE(fs::exists(root / "1.3.0" / "bin" / "kelpford"));  // the old one stays until cleaned up

    // Each bad package must fail, leave no 9.9.9 folder and keep current at 1.4.0. The cases are
    // entries climbing out with "..", an absolute path, a link leading outside, and a package with
    // no program.
    struct Bad {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
    } bad[] = {
        {"escapes with ..", {{"bin/kelpford", "x"}, {"../escaped", "x"}}},
        {"absolute path", {{"bin/kelpford", "x"}, {"/tmp/kf-absolute-escape", "x"}}},
        {"link out", {{"bin/kelpford", "x"}, {"lib", "->/etc"}}},
        {"no program", {{"README", "x"}}},
    };
    for (const auto& b : bad) {
        auto pkg = dir / "bad.tar.gz";
        // The previous case's package is deleted first, so each case starts from its own file.
        fs::remove(pkg);
        make_package(pkg, b.entries);
        EXPECT_FALSE(install_package(pkg, root, "9.9.9")) << b.name;
        EXPECT_FALSE(fs::exists(root / "9.9.9")) << b.name;
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.4.0")) << b.name;
    }
    // Checked after all cases: neither escaping entry was written outside the root.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/kf-absolute-escape"));
    // A version that would step out of the root when used as a folder name is refused.
    EXPECT_FALSE(install_package(dir / "good.tar.gz", root, "../1.0.0"));
}

// Never backwards, and the installed version is left alone when offered again.
TEST(InstallPackage, NeverLowerAndTheInstalledVersionStaysUntouched) {
    // Installs 1.3.0, then offers it again, and then three lower versions, including a pre-release
    // of 1.3.0 that ranks below it.
    kf::testing::TempDir tmp("kf-install-order");
    const fs::path dir = tmp.path;
    auto root = dir / "versions";
    make_package(dir / "p.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}});
    auto first = install_package(dir / "p.tar.gz", root, "1.3.0");
    ASSERT_TRUE(first) << first.error();
    // Records the installed program's inode through the current link, to show later whether its
    // file was replaced.
    struct stat before {};
    ASSERT_EQ(::stat((root / "current/bin/kelpford").c_str(), &before), 0);
    // Again the same version: nothing is unpacked or moved (the running program's file stays).
    auto again = install_package(dir / "p.tar.gz", root, "1.3.0");
    ASSERT_TRUE(again) << again.error();
    struct stat after {};
    ASSERT_EQ(::stat(again->c_str(), &after), 0);
    // An unchanged inode shows that the repeat install left the file alone rather than unpacking a
    // copy over it.
    EXPECT_EQ(after.st_ino, before.st_ino);
    for (const char* lower : {"1.2.9", "1.3.0-rc.1", "0.9.0"}) {
        EXPECT_FALSE(install_package(dir / "p.tar.gz", root, lower)) << lower;
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.3.0")) << lower;
        EXPECT_FALSE(fs::exists(root / lower)) << lower;
    }
}

// A signed package is still refused when it unpacks too big or too many entries; the limits
// count what the entries announce and what they really hold.
TEST(InstallPackage, RefusesPackagesBeyondTheLimits) {
    kf::testing::TempDir tmp("kf-install-limits");
    const fs::path dir = tmp.path;
    auto root = dir / "versions";
    // many holds 12 entries: the program and 11 one-byte files.
    std::vector<std::pair<std::string, std::string>> many{{"bin/kelpford", "#!/bin/sh\n"}};
    for (int i = 0; i < 11; ++i) many.emplace_back("f" + std::to_string(i), "x");
    // Limits are given as {bytes, entries}. 3000 zero bytes pass 2048 on their own, however small
    // they compress; 1500 plus 1500 pass it only together; 12 entries pass a limit of 10 but fit a
    // limit of 12.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        UnpackLimits limits;
        std::string why;
    } cases[] = {
        {"one large file",
         {{"bin/kelpford", "#!/bin/sh\n"}, {"bomb", std::string(3000, '\0')}},
         {2048, 100},
         "The package would unpack to more than 2048 bytes, so it was not installed."},
        {"many small files adding up",
         {{"bin/kelpford", "#!/bin/sh\n"}, {"a", std::string(1500, 'a')}, {"b", std::string(1500, 'b')}},
         {2048, 100},
         "The package would unpack to more than 2048 bytes, so it was not installed."},
        {"too many entries", many, {1u << 20, 10}, "The package holds more than 10 entries, so it was not installed."},
        {"just within", many, {1u << 20, 12}, ""},
    };
    for (const auto& c : cases) {
        // Each case starts without a root, so a leftover install cannot hide a refusal.
        fs::remove_all(root);
        make_package(dir / "p.tar.gz", c.entries);
        auto exe = install_package(dir / "p.tar.gz", root, "1.3.0", c.limits);
        EXPECT_EQ(exe.ok(), c.why.empty()) << c.name;
        // The error text is compared as well, so the limit quoted in the message is checked; on
        // success it is empty.
        EXPECT_EQ(exe.error(), c.why) << c.name;
        if (!c.why.empty()) {
            EXPECT_FALSE(fs::exists(root / "current")) << c.name;
            // After a refusal the root still exists but holds nothing.
            EXPECT_TRUE(fs::is_empty(root)) << c.name;  // the staging folder went too
        }
        fs::remove(dir / "p.tar.gz");
    }
}

// Entries of any kind, as a hostile (yet signed) package could hold them.
struct RawEntry {
    // One tar entry: a file type from libarchive's AE_IF constants, permission bits, the bytes of
    // a regular file or a link's target, and, when hardlink is set, the name it links to.
    std::string name;
    unsigned type = AE_IFREG;
    unsigned perm = 0755;
    std::string content;   // file bytes, or the link's target
    std::string hardlink;  // set: a hard link to this name
};

// Writes a gzip-compressed pax tar through libarchive, each entry written according to its kind;
// the ASSERT on opening returns only from this function, and the failure is still recorded in the
// test's result.
void make_raw_package(const fs::path& path, const std::vector<RawEntry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& r : entries) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, r.name.c_str());
        archive_entry_set_filetype(e, r.type);
        archive_entry_set_perm(e, r.perm);
        // A hard-link entry carries no data of its own, so it gets size zero and only a header.
        if (!r.hardlink.empty()) {
            archive_entry_set_hardlink(e, r.hardlink.c_str());
            archive_entry_set_size(e, 0);
            archive_write_header(a, e);
        } else if (r.type == AE_IFLNK) {
            archive_entry_set_symlink(e, r.content.c_str());
            archive_write_header(a, e);
        } else if (r.type == AE_IFREG) {
            archive_entry_set_size(e, static_cast<la_int64_t>(r.content.size()));
            archive_write_header(a, e);
            archive_write_data(a, r.content.data(), r.content.size());
        } else {
            // Devices need a device number in their header; folders and pipes get only the header.
            if (r.type == AE_IFCHR || r.type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
            archive_write_header(a, e);
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Whatever a package holds, nothing lands outside its version folder, no device, pipe or hard
// link is made, no set-id bit survives, and every folder stays removable by its owner.
TEST(InstallPackage, HostileEntriesAreRefusedOrTamed) {
    kf::testing::TempDir tmp("kf-install-hostile");
    const fs::path dir = tmp.path;
    auto root = dir / "versions";
    const RawEntry program{"bin/kelpford", AE_IFREG, 0755, "#!/bin/sh\nexit 0\n", ""};
    // A umask that lets the user's group write (common with a group per user): folders the
    // package only implies must still be private.
    const mode_t old_umask = ::umask(002);
    // Refused: hard links pointing inside or outside, devices and pipes, a link to the folder then
    // used as a path, a link climbing above the folder, a program that is a folder, is a link, or
    // sits under a linked folder, and the program given twice. Installed: a set-id program, which
    // must lose those bits; a current entry, which must stay inside the version folder; and
    // folders without rights, which must regain their owner's.
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        bool installs;
    } cases[] = {
        {"hard link out", {program, {"passwd", AE_IFREG, 0644, "", "/etc/passwd"}}, false},
        {"hard link in", {program, {"copy", AE_IFREG, 0755, "", "bin/kelpford"}}, false},
        {"char device", {program, {"null", AE_IFCHR, 0666, "", ""}}, false},
        {"block device", {program, {"disk", AE_IFBLK, 0666, "", ""}}, false},
        {"fifo", {program, {"pipe", AE_IFIFO, 0644, "", ""}}, false},
        {"link to its folder, then through it",
         {program, {"up", AE_IFLNK, 0777, ".", ""}, {"up/x", AE_IFREG, 0644, "x", ""}},
         false},
        {"link up", {program, {"up", AE_IFLNK, 0777, "bin/../..", ""}}, false},
        {"program is a folder", {{"bin/kelpford", AE_IFDIR, 0755, "", ""}}, false},
        {"program is a link",
         {{"bin/real", AE_IFREG, 0755, "#!/bin/sh\n", ""}, {"bin/kelpford", AE_IFLNK, 0777, "real", ""}},
         false},
        {"program's folder is a link",
         {{"bin", AE_IFLNK, 0777, "sbin", ""}, {"sbin/kelpford", AE_IFREG, 0755, "#!/bin/sh\n", ""}},
         false},
        {"program twice", {program, {"bin/kelpford", AE_IFREG, 0755, "#!/bin/sh\nexit 7\n", ""}}, false},
        {"set-id program", {{"bin/kelpford", AE_IFREG, 06777, "#!/bin/sh\n", ""}}, true},
        {"a current entry stays inside", {program, {"current", AE_IFLNK, 0777, "bin", ""}}, true},
        {"folders without any rights",
         {{"bin", AE_IFDIR, 0, "", ""}, program, {"lib", AE_IFDIR, 01000, "", ""}, {"lib/f", AE_IFREG, 0, "x", ""}},
         true},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty root.
        fs::remove_all(root);
        make_raw_package(dir / "p.tar.gz", c.entries);
        auto exe = install_package(dir / "p.tar.gz", root, "1.3.0");
        EXPECT_EQ(exe.ok(), c.installs) << c.name << ": " << exe.error();
        // Only the version folder (and `current`, when installed) is left in the root.
        std::vector<std::string> names;
        // A refused package must leave the root empty, and an installed one only the version
        // folder and current; sorting makes the check independent of listing order.
        for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        const std::vector<std::string> want = c.installs ? std::vector<std::string>{"1.3.0", "current"}
                                                         : std::vector<std::string>{};
        EXPECT_EQ(names, want) << c.name;
        if (!exe) continue;
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.3.0")) << c.name;
        for (const auto& e : fs::recursive_directory_iterator(root / "1.3.0")) {
            struct stat st {};
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            // Links are skipped because their mode bits mean nothing; lstat keeps them from being
            // followed.
            if (S_ISLNK(st.st_mode)) continue;
            EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) << c.name << " " << e.path();
            // 07022 covers the set-user-id, set-group-id and sticky bits plus group and other
            // write; none may remain.
            EXPECT_EQ(st.st_mode & 07022, 0u) << c.name << " " << e.path();
            // Folders need the owner's read, write and search bits, so the tree can be removed
            // later, and files need read and write. installed_launcher, called below, refuses
            // trees that others can write, so it also shows the installed tree is private enough
            // to start.
            const unsigned owner = S_ISDIR(st.st_mode) ? 0700 : 0600;
            EXPECT_EQ(st.st_mode & owner, owner) << c.name << " " << e.path();
        }
        // And so the installed program is one that will be started.
        EXPECT_TRUE(installed_launcher(root, *parse_semver("1.2.0"))) << c.name;
    }
    ::umask(old_umask);
}

// What is unpacked is the handle that was hashed (and so checked): a file renamed over the
// package's name afterwards is not used, and bytes changed in the file itself stop the install.
TEST(InstallPackage, UnpacksOnlyTheBytesThatWereChecked) {
    kf::testing::TempDir tmp("kf-install-held");
    const fs::path dir = tmp.path;
    auto root = dir / "versions";
    make_package(dir / "checked.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}});
    make_package(dir / "other.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexec /bin/false other\n"}});
    auto read = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string checked = read(dir / "checked.tar.gz");
    const std::string other = read(dir / "other.tar.gz");

    // Renamed over: the held file is unpacked, as checked.
    fs::copy_file(dir / "checked.tar.gz", dir / "pkg.tar.gz");
    {
        // PackageFile holds the package open, and blake2b512 hashes the held bytes, which are what
        // a signature check would be given.
        PackageFile file(dir / "pkg.tar.gz");
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(file.blake2b512(), blake(checked));
        // After hashing, another package is renamed over the name; the install still unpacks from
        // the held file, so the program it installs is the checked one.
        fs::rename(dir / "other.tar.gz", dir / "pkg.tar.gz");
        auto exe = install_package(file, root, "1.3.0");
        ASSERT_TRUE(exe) << exe.error();
        EXPECT_EQ(read(*exe), "#!/bin/sh\nexit 0\n");
    }

    // Written over in place (same file, other bytes; also the same bytes with some added).
    for (const std::string& replacement : {other, checked + std::string(512, '\0')}) {
        // The held file itself is overwritten, either with other bytes or with the same bytes plus
        // 512 zeros, and the install must stop with this exact message.
        fs::remove(dir / "pkg.tar.gz");
        fs::copy_file(dir / "checked.tar.gz", dir / "pkg.tar.gz");
        PackageFile file(dir / "pkg.tar.gz");
        ASSERT_TRUE(file.ok());
        {
            // Truncating and writing in place keeps the very file that PackageFile holds, unlike
            // the rename above.
            std::ofstream f(dir / "pkg.tar.gz", std::ios::binary | std::ios::trunc);
            f << replacement;
        }
        auto changed = install_package(file, root, "1.4.0");
        EXPECT_FALSE(changed);
        EXPECT_EQ(changed.error(), "the package changed after it was checked");
        EXPECT_FALSE(fs::exists(root / "1.4.0"));
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.3.0"));
        // Two entries remain, 1.3.0 and current, so the staging folder was removed.
        EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2) << "no staging left";
    }

    // A link in the package's place is not followed.
    fs::create_symlink(dir / "checked.tar.gz", dir / "link.tar.gz");
    // A symlink at the package's path is refused when opened.
    EXPECT_FALSE(PackageFile(dir / "link.tar.gz").ok());
}

// Which program starts: the installed one when it is newer, never this program itself.
TEST(Launcher, HandOverOnlyToANewerInstalledProgram) {
    // 1.2.0 and 1.3.0 get runnable scripts; 1.4.0 gets a file without the execute bit.
    kf::testing::TempDir tmp("kf-launcher");
    const fs::path dir = tmp.path;
    auto root = dir / "versions";
    for (const char* v : {"1.2.0", "1.3.0"}) {
        fs::create_directories(root / v / "bin");
        ASSERT_TRUE(atomic_write_file(root / v / "bin" / "kelpford", "#!/bin/sh\n", 0755));
    }
    fs::create_directories(root / "1.4.0" / "bin");
    ASSERT_TRUE(atomic_write_file(root / "1.4.0" / "bin" / "kelpford", "not runnable", 0644));
    // Private, as the updater makes them, whatever the umask.
    fs::permissions(root, fs::perms::owner_all);
    // Each version folder and its bin folder are made owner-only, because the checks below reject
    // steps that group or others can write.
    for (const char* v : {"1.2.0", "1.3.0", "1.4.0"})
        for (const auto& d : {root / v, root / v / "bin"}) fs::permissions(d, fs::perms::owner_all);
    const fs::path elsewhere = "/usr/bin/kelpford-elsewhere";
    // Each case switches current (or removes it for "") and then asks both functions with the
    // running version and the program's own path. Handing over needs an installed version newer
    // than the running one and a program other than this one; a launcher is found when the
    // installed version is runnable and not older than the running one.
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
        ASSERT_TRUE(switch_current(root, c.current));
        auto running = *parse_semver(c.running);
        auto target = handover_target(root, running, c.self);
        EXPECT_EQ(target.has_value(), c.hands_over) << c.name;
        auto launcher = installed_launcher(root, running);
        EXPECT_EQ(launcher.has_value(), c.launcher) << c.name;
        if (launcher) {
            // The launcher is returned through the current link rather than the version folder.
            EXPECT_EQ(*launcher, root / "current" / "bin" / "kelpford") << c.name;
        }
    }

    // A program someone else could have put there is never started: a step on the way that
    // others may write to, or that belongs to another user.
    ASSERT_TRUE(switch_current(root, "1.3.0"));
    // Baseline: with every step private, 1.2.0 hands over to 1.3.0.
    ASSERT_TRUE(handover_target(root, *parse_semver("1.2.0"), elsewhere));
    const fs::path steps[] = {dir, root, root / "1.3.0", root / "1.3.0" / "bin", root / "1.3.0" / "bin" / "kelpford"};
    for (const auto& step : steps) {
        struct stat st {};
        ASSERT_EQ(::lstat(step.c_str(), &st), 0);
        // Each step on the path down to the program is given group write, then other write; both
        // checks are run, and the mode is put back.
        for (mode_t extra : {mode_t{S_IWGRP}, mode_t{S_IWOTH}}) {
            if (step == dir) continue;  // the data folder's mode is not judged, only its owner
            ASSERT_EQ(::chmod(step.c_str(), st.st_mode | extra), 0);
            EXPECT_FALSE(handover_target(root, *parse_semver("1.2.0"), elsewhere)) << step << " writable " << extra;
            EXPECT_FALSE(installed_launcher(root, *parse_semver("1.2.0"))) << step << " writable " << extra;
            ASSERT_EQ(::chmod(step.c_str(), st.st_mode), 0);
        }
        // Changing the owner needs root; the ids used belong to another user, and the original
        // owner and group are restored afterwards.
        if (::geteuid() == 0) {  // another owner can only be made as root
            ASSERT_EQ(::lchown(step.c_str(), 65534, 65534), 0);
            EXPECT_FALSE(handover_target(root, *parse_semver("1.2.0"), elsewhere)) << step << " of another user";
            EXPECT_FALSE(installed_launcher(root, *parse_semver("1.2.0"))) << step << " of another user";
            ASSERT_EQ(::lchown(step.c_str(), st.st_uid, st.st_gid), 0);
        }
    }
    if (::geteuid() == 0) {
        // The current link being owned by another user also stops the hand-over.
        ASSERT_EQ(::lchown((root / "current").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(handover_target(root, *parse_semver("1.2.0"), elsewhere)) << "a link of another user";
        ASSERT_EQ(::lchown((root / "current").c_str(), 0, 0), 0);
    }
    // With every change undone the hand-over is found again, so each refusal above came from the
    // one change made at the time.
    EXPECT_TRUE(handover_target(root, *parse_semver("1.2.0"), elsewhere)) << "all private again";
}

// What the tidying keeps to go back to: the newest version before the installed one, and
// while the installed one has not come up at a start of its own, the newest that has. A
// version that failed goes, also when none is installed.
TEST(CleanUpdateFolders, KeepsAVersionThatCameUpAtAStartOfItsOwn) {
    // Each case gets fresh folders for 1.0.0 to 1.3.0. Example, "the one before failed": with
    // 1.3.0 current and 1.2.0 failed, 1.2.0 goes, 1.1.0 is now the newest version before the
    // installed one and stays, and 1.0.0 goes.
    struct Case {
        const char* name;
        std::string current;  // "" for none
        std::vector<std::string> good;
        std::vector<std::string> failed;
        std::set<std::string> kept;
    } cases[] = {
        {"nothing known", "1.3.0", {}, {}, {"1.2.0", "1.3.0"}},
        {"an older one came up on its own", "1.3.0", {"1.0.0"}, {}, {"1.0.0", "1.2.0", "1.3.0"}},
        {"the newest such one", "1.3.0", {"1.0.0", "1.1.0"}, {}, {"1.1.0", "1.2.0", "1.3.0"}},
        {"the installed one came up on its own", "1.3.0", {"1.0.0", "1.3.0"}, {}, {"1.2.0", "1.3.0"}},
        {"the one before failed", "1.3.0", {}, {"1.2.0"}, {"1.1.0", "1.3.0"}},
        {"gone back to nothing", "", {"1.0.0"}, {"1.3.0"}, {"1.0.0", "1.1.0", "1.2.0"}},
    };
    for (const auto& c : cases) {
        kf::testing::TempDir tmp("kf-clean");
        const fs::path dir = tmp.path;
        const auto root = dir / "versions";
        for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) fs::create_directories(root / v / "bin");
        ASSERT_TRUE(switch_current(root, c.current));
        for (const auto& v : c.good) record_good_version(root, v);
        for (const auto& v : c.failed) record_failed_version(root, v);
        // Only what is left in the root is checked; the updates folder is not looked at.
        clean_update_folders(dir / "updates", root, std::nullopt);
        std::set<std::string> kept;
        // Only real folders count, so the current link is never taken for a version.
        for (const auto& e : fs::directory_iterator(root))
            if (e.is_directory() && !e.is_symlink()) kept.insert(e.path().filename().string());
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

// A second UpdateLock on the same path is not held while the first lives, even in the same
// process; the first lets go at the end of its scope.
TEST(UpdateLockTest, OneHolderAtATime) {
    auto path = fs::temp_directory_path() / ("kf-update-lock-" + std::to_string(getpid()));
    {
        UpdateLock first(path);
        ASSERT_TRUE(first.held());
        UpdateLock second(path);
        EXPECT_FALSE(second.held());
    }
    UpdateLock third(path);
    EXPECT_TRUE(third.held());
    fs::remove(path);
}

// A holder that crashes mid-update leaves its lock file behind, but never a lock: the next
// program takes it at once.
TEST(UpdateLockTest, AHolderThatDiesLeavesNoStaleLock) {
    // The process id in the file name keeps test runs in parallel from sharing the lock.
    auto path = fs::temp_directory_path() / ("kf-update-lock-dies-" + std::to_string(getpid()));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child takes the lock, reports through the pipe whether it got it, then sleeps until it
    // is killed.
    if (holder == 0) {
        UpdateLock lock(path);
        char c = lock.held() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // The parent closed its write end, so if the child dies before writing, this read returns 0
    // instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, 'y');
    // While the child lives, the parent cannot take the lock.
    EXPECT_FALSE(UpdateLock(path).held());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // SIGKILL gives the child no chance to clean up; once it is reaped, the file remains but the
    // lock is free.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(UpdateLock(path).held());
    fs::remove(path);
}

}  // namespace
}  // namespace kf::update
