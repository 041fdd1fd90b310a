// Readiness with links in the transcriber folder (the Windows build's file system makes none
// without a privilege).
#include <gtest/gtest.h>

#include "notes/transcriber_files_fixture.h"

namespace kf::notes {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(TranscriberFiles, ALinkThatLoopsCountsAsMissing) {
    auto d = specs();
    // A program or model whose metadata cannot be read (a link that loops) counts as missing
    // instead of throwing out of the status.
    for (const char* looped : {kTranscriberProgram, kTranscriberModel}) {
        TempDir t;
        touch(transcriber_ready_marker_path(t.path, d));
        touch(t.path / kTranscriberProgram);
        touch(t.path / kTranscriberModel);
        fs::remove(t.path / looped);
        fs::create_symlink(t.path / looped, t.path / looped);
        bool ready = true;
        EXPECT_NO_THROW(ready = transcriber_ready(t.path, d)) << looped;
        EXPECT_FALSE(ready) << looped;
    }
}

}  // namespace
}  // namespace kf::notes
