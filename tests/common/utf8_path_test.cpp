#include "common/utf8_path.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/atomic_file.h"

namespace kf {
namespace {

namespace fs = std::filesystem;

TEST(Utf8Path, NamesSurviveTheRoundTripAndTheFileSystem) {
    const std::string names[] = {
        "Zo\xc3\xab.txt",                        // Latin-1 range: where an ANSI code page goes wrong
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",  // outside every single-byte code page
        "\xf0\x9f\x93\x81 folder",               // outside the Basic Multilingual Plane
        "plain.txt",
    };
    const fs::path dir = fs::temp_directory_path() / path_from_utf8("kf-utf8-path-\xc3\xab");
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& name : names) {
        const fs::path p = dir / path_from_utf8(name);
        EXPECT_EQ(path_to_utf8(p.filename()), name);
        ASSERT_TRUE(atomic_write_file(p, name)) << name;
        std::string back;
        {
            auto read_back = read_file(p);
            ASSERT_TRUE(read_back.ok()) << name;
            back = std::move(*read_back);
        }
        EXPECT_EQ(back, name);
    }
    // What the folder listing gives back is the same text.
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string listed = path_to_utf8(entry.path().filename());
        EXPECT_NE(std::find(std::begin(names), std::end(names), listed), std::end(names)) << listed;
        ++seen;
    }
    EXPECT_EQ(seen, std::size(names));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kf
