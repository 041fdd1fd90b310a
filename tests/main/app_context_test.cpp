/*
 * Checks what build_app_context assembles from the compiled page table. That covers the product
 * name and identifier, the identity's version split from the build's version string, the single
 * deep-link scheme and the single update endpoint under the site, and a decoded default icon whose
 * pixel buffer holds width × height × 4 bytes with its alpha channel intact. It also pins the
 * exact JSON text that plugin_settings produces, key order included.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <string>

#include "build_config.h"
#include "common/crypto.h"
#include "common/version.h"
#include "main/app_context.h"
#include "main/page_table.h"

namespace kf::shell {
namespace {

TEST(PluginSettings, KeysInTheirFixedOrder) {
    // dump() is compared byte for byte, so a change in key order or nesting fails this test even
    // when the JSON means the same.
    auto p = plugin_settings("https://kelpford.com", "KEY");
    EXPECT_EQ(
        p.dump(),
        R"({"deep-link":{"desktop":{"schemes":["kelpford"]}},"updater":{"endpoints":["https://kelpford.com/desktop/latest.json"],"pubkey":"KEY","windows":{"installMode":"passive"}}})");
}

TEST(AppContextTest, BuildsIdentityConfigAndIcon) {
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    // The QCoreApplication must exist before build_app_context runs. Qt keeps referring to argc
    // and argv, so both are locals that outlive it rather than temporaries.
    QCoreApplication app(argc, argv);
    AppContext ctx = build_app_context(compiled_page_table());
    EXPECT_EQ(ctx.config.product_name, "Kelpford");
    EXPECT_EQ(ctx.config.identifier, "com.kelpford.desktop");
    // The build's one version number, read here on its own terms so a release moves it alone.
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    // sscanf returns how many fields it filled. Anything other than 3, such as a two-part version,
    // stops the test here instead of comparing zeros below.
    ASSERT_EQ(std::sscanf(std::string(kAppVersion).c_str(), "%u.%u.%u", &major, &minor, &patch), 3) << kAppVersion;
    EXPECT_EQ(ctx.identity.version.major, major);
    EXPECT_EQ(ctx.identity.version.minor, minor);
    EXPECT_EQ(ctx.identity.version.patch, patch);
    EXPECT_EQ(ctx.config.version, kAppVersion);
    EXPECT_TRUE(ctx.identity.version.pre.empty());
    EXPECT_TRUE(ctx.identity.version.build.empty());
    EXPECT_EQ(ctx.identity.name, "Kelpford");
    EXPECT_EQ(ctx.identity.package_name, "kelpford");
    EXPECT_FALSE(ctx.identity.authors.empty());
    EXPECT_FALSE(ctx.identity.description.empty());
    EXPECT_EQ(ctx.schemes(), std::vector<std::string>{"kelpford"});
    ASSERT_EQ(ctx.update_endpoints().size(), 1u);
    EXPECT_EQ(ctx.update_endpoints()[0], std::string(KF_SITE) + "/desktop/latest.json");
    ASSERT_TRUE(ctx.default_icon);
    EXPECT_EQ(ctx.default_icon->rgba.size(),
              static_cast<size_t>(ctx.default_icon->width) * ctx.default_icon->height * 4);
    EXPECT_GT(ctx.default_icon->width, 0u);
    // The corner of the icon is transparent, its middle opaque: the alpha channel came through.
    EXPECT_EQ(ctx.default_icon->rgba[3], 0);
    // This is the byte offset of the centre pixel. For a 32×32 icon it is (16*32 + 16) * 4 = 2112,
    // and adding 3 picks that pixel's alpha byte, just as rgba[3] above is the corner pixel's
    // alpha.
    size_t mid =
        (static_cast<size_t>(ctx.default_icon->height / 2) * ctx.default_icon->width + ctx.default_icon->width / 2) * 4;
    EXPECT_EQ(ctx.default_icon->rgba[mid + 3], 255);
    EXPECT_TRUE(ctx.page_table);
    EXPECT_TRUE(ctx.command_access);
}

}  // namespace
}  // namespace kf::shell
