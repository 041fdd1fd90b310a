/*
 * Makes uniquely named owner-only folders under the system's temporary folder; TempDir removes its
 * folder, with everything in it, when its scope ends.
 */
#include "support/temp_dir.h"

#include <random>
#include <string>

namespace kf::testing {

std::filesystem::path make_test_dir(std::string_view prefix) {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto dir = base / (std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) {
            // Restricts the folder to its owner; a failure here is ignored and the folder is still
            // returned.
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
            return dir;
        }
    }
    return {};
}

TempDir::TempDir(std::string_view prefix) : path(make_test_dir(prefix)) {}

TempDir::~TempDir() {
    // An empty path means creation failed, so there is nothing to remove.
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace kf::testing
