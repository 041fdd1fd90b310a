#pragma once
// Private folders for tests under the system's temporary folder.
#include <filesystem>
#include <string_view>

namespace kf::testing {

// A fresh, empty folder under the system's temporary folder, made by the folder's own
// creation (which fails when the name is taken), so two tests never share one. Empty when
// none could be made.
std::filesystem::path make_test_dir(std::string_view prefix);

// A fresh folder removed with all it holds at the end of its scope.
struct TempDir {
    explicit TempDir(std::string_view prefix = "kf-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

}  // namespace kf::testing
