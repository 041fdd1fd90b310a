#pragma once
// A fresh, empty folder for one test under the system's temporary folder, made by the
// folder's own creation (which fails when the name is taken), so two tests never share one.
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace kf::test {

inline std::filesystem::path make_test_dir(std::string_view prefix) {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto dir = base / (std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
            return dir;
        }
    }
    return {};
}

}  // namespace kf::test
