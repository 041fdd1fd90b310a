// Which builds may carry the development update key, tried with the real configure step.
// Only the key check is under test, so the configures leave out the program and the tests.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/crypto.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kf::update {
namespace {

namespace fs = std::filesystem;

struct Configure {
    int rc = -1;
    std::string out;
    std::string embedded;  // the key the build would carry, when it configured
};

// Configures the source tree into a fresh folder below `scratch` with `args`.
Configure configure(const fs::path& scratch, const std::string& name, const std::string& args) {
    const fs::path build = scratch / name;
    const fs::path log = scratch / (name + ".txt");
    std::string cmd = "cmake -S '" KF_SOURCE_DIR "' -B '" + build.string() +
                      "' -G Ninja -DKF_BUILD_GUI=OFF -DKF_BUILD_TESTS=OFF " + args + " >'" + log.string() + "' 2>&1";
    Configure c;
    c.rc = std::system(cmd.c_str());
    // CMake wraps its messages: one space for every run of white space keeps sentences whole.
    for (char ch : testing::read_bytes(log)) {
        bool space = ch == ' ' || ch == '\n' || ch == '\t';
        if (!space) c.out += ch;
        else if (!c.out.empty() && c.out.back() != ' ') c.out += ' ';
    }
    std::string header = testing::read_bytes(build / "generated" / "build_config.h");
    const std::string tag = "#define KF_UPDATE_PUBKEY \"";
    if (auto at = header.find(tag); at != std::string::npos) {
        at += tag.size();
        c.embedded = header.substr(at, header.find('"', at) - at);
    }
    return c;
}

std::string unpadded(std::string b64) {
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

// The development key, spelled every way a person could copy it; the bytes stay the key's.
std::vector<std::pair<std::string, std::string>> development_key_spellings() {
    std::string repo = testing::read_bytes(fs::path(KF_SOURCE_DIR) / "config" / "update-dev.pub");
    while (!repo.empty() && (repo.back() == '\n' || repo.back() == ' ')) repo.pop_back();
    const std::string file = base64_decode(repo).value_or("");
    const auto nl = file.find('\n');
    const std::string comment = file.substr(0, nl);  // "untrusted comment: minisign public key: <ID>"
    const std::string line = file.substr(nl + 1, file.size() - nl - 2);
    const std::string id = comment.substr(comment.rfind(' ') + 1);
    const std::string raw = base64_decode(line).value_or("");
    std::string lower_id = id;
    for (char& ch : lower_id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The same public key under another id (the holder of the secret half signs with any id).
    std::string other_id_raw = raw;
    other_id_raw[2] = static_cast<char>(other_id_raw[2] ^ 0x5a);
    const std::string other_id_line = base64_encode(other_id_raw);
    std::string other_alg_raw = raw;
    other_alg_raw[1] = 'D';
    auto b64 = [](const std::string& text) { return base64_encode(text); };
    return {
        {"as in the repository", repo},
        {"without padding", unpadded(repo)},
        {"with white space around it", "  " + repo + "\n"},
        {"without the final newline", b64(comment + "\n" + line)},
        {"without the colon in the comment", b64("untrusted comment: minisign public key " + id + "\n" + line + "\n")},
        {"with a lower-case id", b64("untrusted comment: minisign public key: " + lower_id + "\n" + line + "\n")},
        {"with another comment", b64("untrusted comment: Kelpford releases " + id + "\n" + line + "\n")},
        {"with a comment naming no id", b64("untrusted comment: release key\n" + line + "\n")},
        {"with Windows line ends", b64(comment + "\r\n" + line + "\r\n")},
        {"with a blank line after it", b64(comment + "\n" + line + "\n\n")},
        {"the key line alone", b64(line + "\n")},
        {"under another id", b64("untrusted comment: minisign public key: X\n" + other_id_line + "\n")},
        {"marked with another algorithm", b64(comment + "\n" + base64_encode(other_alg_raw) + "\n")},
    };
}

// A key of the right form that is not the development key.
std::string another_key() {
    std::string raw = std::string("Ed\x21\x43\x65\x87\xa9\xcb\xed\x0f", 10) + std::string(32, '\x42');
    return base64_encode("untrusted comment: minisign public key: FEDCBA987654321\n" + base64_encode(raw) + "\n");
}

// Every build but a development or test build that says so refuses the development key,
// judged by its bytes, however it is spelled.
TEST(DevelopmentKey, RefusedOutsideDevelopmentBuildsInEverySpelling) {
    testing::TempDir scratch("kf-devkey");
    const char* builds[][2] = {
        {"release", "-DKF_RELEASE_BUILD=ON"},
        {"Release type", "-DCMAKE_BUILD_TYPE=Release"},
        {"RelWithDebInfo", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"},
        {"release saying development", "-DKF_RELEASE_BUILD=ON -DKF_DEV_UPDATE_KEY=ON"},
    };
    std::vector<std::pair<std::string, std::string>> runs;  // what, arguments
    for (const auto& [spelling, key] : development_key_spellings()) {
        ASSERT_FALSE(key.empty()) << spelling;
        for (const auto& [build, args] : builds) {
            runs.emplace_back(std::string(build) + ", development key " + spelling,
                              std::string(args) + " '-DKF_UPDATE_PUBKEY=" + key + "'");
        }
    }
    // A few configures at a time: each fails before looking for compilers, so this stays quick.
    for (size_t first = 0; first < runs.size(); first += 8) {
        std::vector<std::future<Configure>> batch;
        for (size_t i = first; i < runs.size() && i < first + 8; ++i) {
            batch.push_back(
                std::async(std::launch::async, configure, scratch.path, "c" + std::to_string(i), runs[i].second));
        }
        for (size_t i = first; i < runs.size() && i < first + 8; ++i) {
            Configure c = batch[i - first].get();
            const std::string& what = runs[i].first;
            EXPECT_NE(c.rc, 0) << what;
            EXPECT_NE(c.out.find("cannot use the development update key"), std::string::npos) << what << ":\n" << c.out;
            EXPECT_NE(c.out.find("-DKF_UPDATE_PUBKEY="), std::string::npos) << what;
            EXPECT_EQ(c.embedded, "") << what;
        }
    }
}

// Without a key, only a build that says it is for development or testing configures, and it
// carries the development key; every other build fails with a sentence that says what to do.
TEST(DevelopmentKey, OnlyDevelopmentBuildsConfigureWithoutAKey) {
    testing::TempDir scratch("kf-nokey");
    std::string repo = testing::read_bytes(fs::path(KF_SOURCE_DIR) / "config" / "update-dev.pub");
    while (!repo.empty() && repo.back() == '\n') repo.pop_back();
    const std::string release_key = another_key();
    struct Case {
        const char* name;
        std::string args;
        const char* says;           // in the failure, or nullptr when the configure succeeds
        std::string embedded = {};  // the key built in, when it succeeds
    } cases[] = {
        {"RelWithDebInfo", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "Kelpford needs the key that signs its releases"},
        {"no build type", "", "Kelpford needs the key that signs its releases"},
        {"Debug", "-DCMAKE_BUILD_TYPE=Debug", "Kelpford needs the key that signs its releases"},
        {"Release", "-DCMAKE_BUILD_TYPE=Release", "A release build needs its release key"},
        {"release saying development", "-DKF_RELEASE_BUILD=ON -DKF_DEV_UPDATE_KEY=ON",
         "A release build needs its release key"},
        {"development build", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKF_DEV_UPDATE_KEY=ON", nullptr, repo},
        {"RelWithDebInfo with its own key", "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKF_UPDATE_PUBKEY=" + release_key,
         nullptr, release_key},
        // A release for Linux names its transcriber package too (there is no published one).
        {"release with its own key",
         "-DKF_RELEASE_BUILD=ON -DKF_UPDATE_PUBKEY=" + release_key +
             " -DKF_WHISPER_PACKAGE_URL=https://downloads.example.com/whisper-linux.zip"
             " -DKF_WHISPER_PACKAGE_SIZE=1000 -DKF_WHISPER_PACKAGE_SHA256=" +
             std::string(64, 'c'),
         nullptr, release_key},
    };
    std::vector<std::future<Configure>> results;
    int n = 0;
    for (const auto& c : cases) {
        results.push_back(std::async(std::launch::async, configure, scratch.path, "c" + std::to_string(n++), c.args));
    }
    n = 0;
    for (const auto& c : cases) {
        Configure got = results[n++].get();
        if (c.says == nullptr) {
            EXPECT_EQ(got.rc, 0) << c.name << ":\n" << got.out;
            EXPECT_EQ(got.embedded, c.embedded) << c.name;
        } else {
            EXPECT_NE(got.rc, 0) << c.name;
            EXPECT_NE(got.out.find(c.says), std::string::npos) << c.name << ":\n" << got.out;
            EXPECT_NE(got.out.find("-DKF_UPDATE_PUBKEY="), std::string::npos) << c.name;
            EXPECT_EQ(got.embedded, "") << c.name;
        }
    }
}

}  // namespace
}  // namespace kf::update
