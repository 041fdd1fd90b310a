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
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string id = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    TestKey() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }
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
        return "untrusted comment: signature from minisign secret key\n" + base64_encode(alg + key_id.value_or(id) + s) +
               "\ntrusted comment: " + trusted + "\n" + base64_encode(std::string(reinterpret_cast<char*>(gsig), 64)) +
               "\n";
    }
};

std::string blake(const std::string& data) {
    Blake2b512 h;
    h.update(data.data(), data.size());
    return h.final_bytes();
}

TEST(Manifest, DecidesBetweenUpdateUpToDateAndError) {
    SemVer current = *parse_semver("1.2.0");
    std::string sig = base64_encode("untrusted comment: x\n");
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
    for (const auto& c : cases) EXPECT_EQ(read_manifest(c.body, current, "linux-x86_64").outcome, c.want) << c.body;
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
    const std::string good_comment = "timestamp:1765000000 file:kelpford-1.3.0.tar.gz version:1.3.0";
    std::string tampered_comment = key.sign(pkg, good_comment);
    tampered_comment.replace(tampered_comment.find("version:1.3.0"), 13, "version:1.4.0");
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
        std::string why;
        EXPECT_EQ(verify_release(key.pubkey_text(), c.sig, c.hash, "1.3.0", &why), c.ok) << c.name << ": " << why;
    }
}

// The release tool is Debian's minisign; its signatures must verify with the built-in key.
TEST(ReleaseSignature, MinisignToolSignaturesVerify) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    auto dir = fs::temp_directory_path() / ("kf-minisign-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto pkg = dir / "kelpford-1.3.0-linux-x86_64.tar.gz";
    ASSERT_TRUE(atomic_write_file(pkg, std::string(100000, 'k')));
    std::string cmd = "minisign -S -s " KF_FIXTURES_DIR "/update/TEST-ONLY-secret.key -m '" + pkg.string() +
                      "' -t 'version:1.3.0 file:kelpford-1.3.0-linux-x86_64.tar.gz' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string sig, data;
    ASSERT_TRUE(read_file(pkg.string() + ".minisig", sig));
    ASSERT_TRUE(read_file(pkg, data));
    std::string why;
    EXPECT_TRUE(verify_release(KF_UPDATE_PUBKEY, sig, blake(data), "1.3.0", &why)) << why;
    EXPECT_FALSE(verify_release(KF_UPDATE_PUBKEY, sig, blake(data + "x"), "1.3.0", &why));
    fs::remove_all(dir);
}

TEST(InstallPackage, UnpacksBesideAndSwitchesCurrent) {
    auto dir = fs::temp_directory_path() / ("kf-install-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto root = dir / "versions";
    make_package(dir / "good.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexit 0\n"}, {"lib/libx.so", "x"}});
    std::string why;
    auto exe = install_package(dir / "good.tar.gz", root, "1.3.0", &why);
    ASSERT_TRUE(exe.has_value()) << why;
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.3.0"));
    EXPECT_TRUE(fs::exists(*exe));
    make_package(dir / "next.tar.gz", {{"bin/kelpford", "#!/bin/sh\nexit 1\n"}});
    ASSERT_TRUE(install_package(dir / "next.tar.gz", root, "1.4.0", &why)) << why;

    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.4.0"));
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
    for (const auto& b : bad) {
        auto pkg = dir / "bad.tar.gz";
        fs::remove(pkg);
        make_package(pkg, b.entries);
        EXPECT_FALSE(install_package(pkg, root, "9.9.9", &why)) << b.name;
        EXPECT_FALSE(fs::exists(root / "9.9.9")) << b.name;
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("1.4.0")) << b.name;
    }
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/kf-absolute-escape"));
    EXPECT_FALSE(install_package(dir / "good.tar.gz", root, "../1.0.0", &why));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kf::shell::update
