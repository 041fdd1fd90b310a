#pragma once
// Two downloads to pin the transcriber's files with, in a folder of the test's own (TempDir).
#include <filesystem>
#include <fstream>

#include "notes/transcriber_files.h"
#include "notes/session_fakes.h"

namespace kf::notes::testing {

namespace fs = std::filesystem;

inline void touch(const fs::path& p) { std::ofstream(p) << "x"; }

inline TranscriberDownloads specs() {
    TranscriberDownloads d;
    d.package = {"http://x/p.zip", std::string(64, 'a'), "p.zip", 10};
    d.model = {"http://x/m.bin", "0123456789ab" + std::string(52, 'f'), kTranscriberModel, 20};
    return d;
}

}  // namespace kf::notes::testing
