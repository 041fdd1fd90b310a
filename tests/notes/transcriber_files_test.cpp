/*
 * Checks how a finished transcriber install is recognised: the ready marker's name and content,
 * which come from the pinned download digests; where the files live under the data folder; and
 * that readiness needs the marker, the program and the model together. It also checks that the
 * downloads compiled into the build are pinned by a 64-digit lowercase hex SHA-256 and a size, and
 * come from the expected source.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "build_config.h"
#include "notes/transcriber_files_fixture.h"
#include "transcriber_downloads.h"

namespace kf::notes {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(TranscriberFiles, MarkerNameAndContent) {
    auto d = specs();
    // The marker name takes the first 12 hex digits of the model's digest, so a different model
    // needs a new marker. The content is the package digest and then the model digest, each ending
    // in a newline.
    EXPECT_EQ(transcriber_ready_marker_path("/w", d), fs::path("/w/ready-0123456789ab.txt"));
    EXPECT_EQ(transcriber_ready_marker_content(d),
              std::string(64, 'a') + "\n0123456789ab" + std::string(52, 'f') + "\n");
}

TEST(TranscriberFiles, FolderIsWhisperInTheDataFolder) {
    EXPECT_EQ(whisper_dir(fs::path("/data/app")), fs::path("/data/app/whisper"));
    // No data folder means no whisper folder. The library path is the whisper folder itself.
    EXPECT_EQ(whisper_dir(std::nullopt), std::nullopt);
    EXPECT_EQ(transcriber_library_path("/data/app/whisper"), "/data/app/whisper");
}

TEST(TranscriberFiles, ReadyOnlyWithMarkerProgramAndModel) {
    auto d = specs();
    struct Case {
        const char* name;
        bool marker, program, model, want;
    };
    for (auto c : {Case{"all three", true, true, true, true}, Case{"model deleted by hand", true, true, false, false},
                   Case{"no marker after a failed install", false, true, true, false},
                   Case{"no program", true, false, true, false}}) {
        TempDir t;
        if (c.marker) touch(transcriber_ready_marker_path(t.path, d));
        if (c.program) touch(t.path / kTranscriberProgram);
        if (c.model) touch(t.path / kTranscriberModel);
        EXPECT_EQ(transcriber_ready(t.path, d), c.want) << c.name;
    }
    EXPECT_FALSE(transcriber_ready(std::nullopt, d));
    // A marker for another model digest does not count.
    TempDir t;
    // The digest prefix here differs from the model digest in specs().
    touch(t.path / "ready-ffffffffffff.txt");
    touch(t.path / kTranscriberProgram);
    touch(t.path / kTranscriberModel);
    EXPECT_FALSE(transcriber_ready(t.path, d));
}

TEST(TranscriberFiles, CompiledInDownloadsArePinned) {
    const auto& d = transcriber_downloads();
    for (const DownloadSpec* s : {&d.package, &d.model}) {
        EXPECT_EQ(s->sha256.size(), 64u);
        EXPECT_EQ(s->sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_GT(s->size, 0u);
        // Release builds download over https; development builds from the development service.
        const std::string from = KF_WHISPER_FROM_DEV_SERVICE ? std::string(KF_SITE) + "/dev/transcriber/" : "https://";
        // rfind(from, 0) == 0 checks that the URL starts with from.
        EXPECT_EQ(s->url.rfind(from, 0), 0u) << s->url;
    }
    EXPECT_EQ(d.model.name, kTranscriberModel);
    EXPECT_EQ(d.model.size, 59'721'011u);
    EXPECT_EQ(d.total(), d.package.size + d.model.size);
}

}  // namespace
}  // namespace kf::notes
