#pragma once
// Releases for the update tests: a package signed with the test key, offered by the fake
// service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/version.h"
#include "fake_service/fake_service.h"
#include "update/package_fixture.h"
#include "update/release.h"
#include "update/version.h"

namespace kf::testing {

// The version this build says it is, so the update tests hold when the version moves on.
inline const std::string kRunningVersion(kAppVersion);

// A release `steps` minor versions after the running one, made from it for the same reason.
inline std::string version_after_running(unsigned steps) {
    update::SemVer v = update::running_version();
    v.minor += steps;
    v.patch = 0;
    v.pre.clear();
    v.build.clear();
    return update::format_semver(v);
}
// The release an update offers, and one after that.
inline const std::string kNewerVersion = version_after_running(1);
inline const std::string kNewestVersion = version_after_running(2);

inline bool have_minisign() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }

// A release key made for one test by `minisign -G`: the secret key file and the public
// key as the program is built with it (the base64 of the .pub file).
struct FreshKey {
    std::filesystem::path secret;
    std::string pubkey;
};
inline FreshKey make_fresh_key(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    FreshKey k{dir / "release.key", {}};
    std::filesystem::remove(k.secret);
    std::filesystem::remove(dir / "release.pub");
    std::string cmd = "minisign -G -W -p '" + (dir / "release.pub").string() + "' -s '" + k.secret.string() +
                      "' </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto pub = read_file(dir / "release.pub");
    EXPECT_TRUE(pub.ok());
    if (pub.ok()) k.pubkey = base64_encode(*pub);
    return k;
}

// A release of `entries` signed with the test key (by the minisign tool), or with `key`,
// offered by `svc` as version `version` in its manifest and at /pkg, sent with `headers`.
inline void offer_signed_release(FakeService& svc, const std::filesystem::path& work, const std::string& version,
                                 const std::vector<std::pair<std::string, std::string>>& entries,
                                 std::map<std::string, std::string> headers = {}, const FreshKey* key = nullptr) {
    std::filesystem::create_directories(work);
    auto pkg = work / ("kelpford-" + version + ".tar.gz");
    std::filesystem::remove(pkg);
    std::filesystem::remove(pkg.string() + ".minisig");
    update::make_package(pkg, entries);
    const std::string secret = key ? key->secret.string() : std::string(KF_FIXTURES_DIR "/update/TEST-ONLY-secret.key");
    std::string cmd = "minisign -S -s '" + secret + "' -m '" + pkg.string() + "' -t 'version:" + version +
                      "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string package, signature;
    {
        auto read_back = read_file(pkg);
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        package = std::move(*read_back);
    }
    {
        auto read_back = read_file(pkg.string() + ".minisig");
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        signature = std::move(*read_back);
    }
    svc.reply_json("GET", "/desktop/latest.json", 200,
                   R"({"version":")" + version + R"(","platforms":{")" + update::platform_key() + R"(":{"url":")" +
                       svc.base_url() + R"(/pkg","signature":")" + base64_encode(signature) + R"("}}})");
    svc.reply("GET", "/pkg", ScriptedReply{200, package, "application/octet-stream", {}, false, std::move(headers)});
}

}  // namespace kf::testing
