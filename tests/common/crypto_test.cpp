/*
 * Checks the crypto helpers against fixed expected outputs. It covers SHA-256 and HMAC-SHA-256 hex
 * digests, and Base64 decoding that refuses a missing or extra pad, stray characters and text
 * after the padding unless the unpadded reader is used. It also covers a compare that tells
 * different lengths apart, and random bytes of the asked length.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"

namespace kf {
namespace {

TEST(Crypto, KnownDigestsAndHmac) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    Sha256 h;
    // Feeding "a" and then "bc" must give the digest of "abc" hashed at once, so update keeps its
    // state across calls.
    h.update("a", 1);
    h.update("bc", 2);
    EXPECT_EQ(h.final_hex(), sha256_hex("abc"));
}

TEST(Crypto, Base64IsStrict) {
    EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
    EXPECT_EQ(base64_decode("aGVsbG8="), std::optional<std::string>("hello"));
    const char* bad[] = {"aGVsbG8", "aGVsbG8=x", "aGV sbG8=", "a$==", "aGVsbG8==="};
    for (auto* b : bad) EXPECT_FALSE(base64_decode(b)) << b;
    EXPECT_EQ(base64_decode_unpadded("aGVsbG8"), std::optional<std::string>("hello"));
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
    EXPECT_EQ(random_bytes(16).size(), 16u);
    // Two 16-byte draws coming out equal would fail the test, which with a working source is
    // practically never.
    EXPECT_NE(random_bytes(16), random_bytes(16));
}

}  // namespace
}  // namespace kf
