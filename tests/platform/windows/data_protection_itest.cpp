// Data protection through the real CryptProtectData / CryptUnprotectData.
#include "platform/windows/data_protection.h"

#include <gtest/gtest.h>

#include "platform/windows/wine.h"

namespace kf::platform {
namespace {

TEST(WindowsDataProtection, RoundTripsAndRefusesWhatIsNoBlob) {
    DpapiDataProtection dp;
    const std::string secrets[] = {"device-token-123", std::string("\0bin\xff\x01", 6), "", std::string(100000, 'x')};
    for (const auto& plain : secrets) {
        auto blob = dp.protect(plain);
        ASSERT_TRUE(blob) << plain.size();
        EXPECT_GT(blob->size(), plain.size());
        EXPECT_EQ(blob->find("device-token-123"), std::string::npos);  // not kept in clear
        EXPECT_EQ(dp.unprotect(*blob), plain);
        // A second instance (a later start of the program) reads it too.
        EXPECT_EQ(DpapiDataProtection().unprotect(*blob), plain);
    }
    // Protection is salted: the same secret gives another blob each time.
    EXPECT_NE(dp.protect("same"), dp.protect("same"));
    const std::string not_blobs[] = {"", "x", std::string(200, '\0'), "AQAAANCMnd8BFdERjHoAwE/Cl+s="};
    for (const auto& b : not_blobs) EXPECT_FALSE(dp.unprotect(b)) << b.size();
}

TEST(WindowsDataProtection, RefusesTamperedAndTruncatedBlobs) {
    if (test::under_wine())
        GTEST_SKIP() << "needs a real Windows machine: Wine's CryptUnprotectData does not check a blob's "
                        "integrity and accepts blobs of another user";
    DpapiDataProtection dp;
    auto blob = dp.protect("device-token-123");
    ASSERT_TRUE(blob);
    for (std::size_t at : {blob->size() / 2, blob->size() - 1}) {
        std::string tampered = *blob;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
        EXPECT_FALSE(dp.unprotect(tampered)) << at;
    }
    EXPECT_FALSE(dp.unprotect(blob->substr(0, blob->size() - 4)));
}

}  // namespace
}  // namespace kf::platform
