// The page API's script is the file in pages/, built into the program.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_config.h"
#include "common/atomic_file.h"
#include "main/page_api.h"

namespace kf::shell {
namespace {

TEST(PageApi, TheBuiltInScriptIsThePagesFileAndFindsTheBridgeByItsName) {
    std::string file;
    {
        auto read_back = read_file(std::filesystem::path(KF_SOURCE_DIR) / "pages" / "page_api.js");
        ASSERT_TRUE(read_back.ok()) << read_back.error();
        file = std::move(*read_back);
    }
    const auto scripts = page_api_scripts();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[1], file);
    EXPECT_NE(scripts[1].find(std::string("channel.objects.") + kBridgeObjectName + ";"), std::string::npos);
}

}  // namespace
}  // namespace kf::shell
