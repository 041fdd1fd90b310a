// The transcriber's downloads as the real configure settles them: the published model on
// every build, and on Linux, where the project publishes no package, a release build that
// does not name its own package does not configure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "support/files.h"

namespace kf::notes {
namespace {

namespace fs = std::filesystem;

// Every case that configures lists these three lines among the ones its generated header must
// contain, together with any package lines.
const char* const kModelLine =
    "#define KF_WHISPER_MODEL_URL \"https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en-q5_1.bin\"";
const char* const kModelSize = "#define KF_WHISPER_MODEL_SIZE 59721011ULL";
const char* const kModelDigest =
    "#define KF_WHISPER_MODEL_SHA256 \"4baf70dd0d7c4247ba2b81fafd9c01005ac77c2f9ef064e00dcf195d0e2fdd2f\"";

// A well-formed release key that is not the development one, so a release build gets past
// its key and on to the transcriber.
std::string release_key() {
    // The outer base64 wraps two newline-ended lines, the second itself base64 of a fixed byte
    // run. Base64 output has no spaces, so the key can be pasted unquoted into the single command
    // string built below.
    return base64_encode(
        "untrusted comment: minisign public key 7060504030201\n" +
        base64_encode(std::string("Ed\x01\x02\x03\x04\x05\x06\x07\x00", 10) + std::string(32, '\x11')) + "\n");
}

TEST(TranscriberDownloads, TheRealConfigureSettlesThem) {
    // The source tree is taken as two folders above KF_FIXTURES_DIR, and cmake -S points at it.
    const fs::path source = fs::path(KF_FIXTURES_DIR).parent_path().parent_path();
    // The process id in the name keeps two runs on one machine from sharing or deleting each
    // other's folder. remove_all first clears anything left by an earlier run with the same id.
    const fs::path dir = fs::temp_directory_path() / ("kf-transcriber-config-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string release = "-DKF_RELEASE_BUILD=ON -DKF_UPDATE_PUBKEY=" + release_key();
    const std::string package =
        " -DKF_WHISPER_PACKAGE_URL=https://downloads.example.com/whisper-b5130-linux.zip"
        " -DKF_WHISPER_PACKAGE_SIZE=9123456"
        " -DKF_WHISPER_PACKAGE_SHA256=" +
        std::string(64, 'c');
    // Output is compared after newlines become spaces and repeated spaces are dropped, so this
    // sentence must be written with single spaces.
    const std::string says_what_to_do =
        "A release build needs its transcriber package. There is no published transcriber package for Linux: name "
        "the one this build installs with -DKF_WHISPER_PACKAGE_URL=<address> -DKF_WHISPER_PACKAGE_SIZE=<bytes> "
        "-DKF_WHISPER_PACKAGE_SHA256=<64 lower-case hex digits>";
    // configures is compared only with whether cmake exited with zero. An empty says skips the
    // output check. Each entry of lines must appear in the header followed by a newline.
    struct Case {
        const char* name;
        std::string args;
        bool configures;
        std::string says;                // in the output
        std::vector<std::string> lines;  // in the generated header
    };
    // The second case shows that the address alone is refused without the size and digest. The
    // fourth case names a full package and still expects the zeros message. The last case
    // configures without a package yet prints the Linux notice, and no package line is checked for
    // it.
    const Case cases[] = {
        {"release without a package", release, false, says_what_to_do},
        {"release with only the package's address",
         release + " -DKF_WHISPER_PACKAGE_URL=https://downloads.example.com/whisper-b5130-linux.zip", false,
         says_what_to_do},
        {"release naming its package",
         release + package,
         true,
         "",
         {"#define KF_WHISPER_PACKAGE_URL \"https://downloads.example.com/whisper-b5130-linux.zip\"",
          "#define KF_WHISPER_PACKAGE_SIZE 9123456ULL",
          "#define KF_WHISPER_PACKAGE_SHA256 \"" + std::string(64, 'c') + "\"", kModelLine, kModelSize, kModelDigest,
          "#define KF_WHISPER_FROM_DEV_SERVICE 0"}},
        {"release with a digest of zeros", release + package + " -DKF_WHISPER_MODEL_SHA256=" + std::string(64, '0'),
         false, "KF_WHISPER_MODEL_SHA256 is zeros"},
        {"a build for one's own use",
         "-DKF_RELEASE_BUILD=OFF -DKF_DEV_UPDATE_KEY=ON",
         true,
         "There is no published transcriber package for Linux",
         {kModelLine, kModelSize, kModelDigest, "#define KF_WHISPER_FROM_DEV_SERVICE 0"}},
    };
    // The cases are copied into a vector so the Windows case can be appended only on a machine
    // that can configure it.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The Windows build, when this computer can configure one (scripts/build-mingw-deps made its
    // libraries): the published package of release b5130 is its default.
    const char* cache = std::getenv("KF_MINGW_CACHE");
    const char* home = std::getenv("HOME");
    // KF_MINGW_CACHE overrides the location. Without it the folder under HOME's .cache is used.
    // Without HOME, a path that does not exist is used, so the Windows case is left out.
    const fs::path mingw = cache ? fs::path(cache) / "prefix"
                                 : fs::path(home ? home : "/nonexistent") / ".cache" / "kelpford-mingw" / "prefix";
    // Both the prefix folder and the named cross compiler must exist; command -v exits zero only
    // when the compiler is found.
    if (fs::is_directory(mingw) && std::system("command -v x86_64-w64-mingw32-g++-posix >/dev/null") == 0) {
        // No package flags are passed here, so the three package lines the header must contain can
        // only come from the configure's own defaults for a Windows build.
        all.push_back({"windows release",
                       release + " -DCMAKE_TOOLCHAIN_FILE='" + (source / "cmake" / "mingw-w64.cmake").string() + "'",
                       true,
                       "",
                       {std::string("#define KF_WHISPER_PACKAGE_URL ") +
                            "\"https://github.com/ggml-org/whisper.cpp/releases/download/b5130/whisper-bin-x64.zip\"",
                        "#define KF_WHISPER_PACKAGE_SIZE 8573270ULL",
                        std::string("#define KF_WHISPER_PACKAGE_SHA256 ") +
                            "\"f9ec6c52a2e949b62ab51fa21d0d497958f9e41c3010c157c4e42932d5316f3c\"",
                        kModelLine, kModelSize, kModelDigest}});
    }
    for (const auto& c : all) {
        const fs::path build = dir / "build";
        // Each case starts from an empty build folder, so -D values cached by an earlier case
        // cannot carry over into it.
        fs::remove_all(build);
        // GUI, tests and the dev transcriber are set the same for every case, so cases differ only
        // in c.args. Output and errors both land in out.txt.
        const std::string cmd = "cmake -S '" + source.string() + "' -B '" + build.string() +
                                "' -G Ninja -DKF_BUILD_GUI=OFF -DKF_BUILD_TESTS=OFF -DKF_DEV_TRANSCRIBER=OFF " +
                                c.args + " >'" + (dir / "out.txt").string() + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        // CMake wraps its messages at spaces; the sentence is read as one line.
        std::string out;
        // For example, "for Linux:\n  name" becomes "for Linux: name": the newline turns into a
        // space, and each space after a space is skipped.
        for (char ch : testing::read_bytes(dir / "out.txt")) {
            if (ch == '\n') ch = ' ';
            if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
            out += ch;
        }
        EXPECT_EQ(rc == 0, c.configures) << c.name << ": " << out;
        if (!c.says.empty()) {
            EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
        }
        // Cases that should not configure list no lines, so the header's content is not checked
        // for them.
        const std::string header = testing::read_bytes(build / "generated" / "transcriber_downloads.h");
        for (const auto& line : c.lines)
            EXPECT_NE(header.find(line + "\n"), std::string::npos) << c.name << ": " << line;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kf::notes
