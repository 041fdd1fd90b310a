/*
 * Tests parse_semver, compare_semver and format_semver on semantic version text: parsing into
 * major, minor, patch, pre-release and build parts, ordering, and formatting back to the same
 * text.
 */
#include <gtest/gtest.h>

#include "update/version.h"

namespace kf::update {
namespace {

TEST(SemVerTest, ParsesAndOrders) {
    auto v = parse_semver("1.2.0");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 2u);
    EXPECT_EQ(v->patch, 0u);
    EXPECT_TRUE(v->pre.empty());
    EXPECT_TRUE(v->build.empty());
    auto full = parse_semver("2.0.1-rc.1+linux.7");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pre, "rc.1");
    EXPECT_EQ(full->build, "linux.7");
    // Refused here are missing or extra parts, leading zeros, a leading v or sign, empty
    // pre-release or build text, and a major of 2^64, one past the 64-bit range.
    for (const char* bad : {"", "1.2", "1.2.0.0", "01.2.0", "1.2.x", "v1.2.0", "1.2.0-", "1.2.0-01", "1..0", "-1.2.0",
                            "1.2.0+", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    // want is -1, 0 or 1. Numeric pre-release parts compare as numbers, a word ranks above a
    // number, a longer pre-release with the same start ranks higher, and build text is ignored.
    struct Order {
        const char* a;
        const char* b;
        int want;
    } orders[] = {
        {"1.2.0", "1.2.0", 0},
        {"1.2.0", "1.10.0", -1},
        {"1.2.1", "1.2.0", 1},
        {"1.2.0-rc.1", "1.2.0", -1},
        {"1.2.0-rc.2", "1.2.0-rc.10", -1},
        {"1.2.0-alpha", "1.2.0-1", 1},
        {"1.2.0+a", "1.2.0+b", 0},
        {"1.2.0-a", "1.2.0-a.1", -1},
        // Pre-release numbers beyond 64 bits still compare as numbers, below any word.
        {"1.2.0-100000000000000000000", "1.2.0-99999999999999999999", 1},
        {"1.2.0-18446744073709551616", "1.2.0-1a", -1},
        {"1.2.0-rc.18446744073709551617", "1.2.0-rc.18446744073709551616", 1},
        {"1.2.0-99999999999999999999", "1.2.0-5", 1},
    };
    for (const auto& o : orders)
        EXPECT_EQ(compare_semver(*parse_semver(o.a), *parse_semver(o.b)), o.want) << o.a << " " << o.b;
    // Formatting a parsed version must give back the exact text.
    for (const char* text : {"1.2.0", "0.0.1", "2.0.1-rc.1+linux.7", "3.4.5+b", "10.20.30-alpha"})
        EXPECT_EQ(format_semver(*parse_semver(text)), text);
}

}  // namespace
}  // namespace kf::update
