// The content security policy and its per-load amendment.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "main/content_security.h"

using namespace kf::shell;

// site_origin drops any path, query and fragment, and the default https port 443, but keeps a
// non-default port such as 8765. The policy appends that origin to connect-src alone, so every
// other directive stays 'self'.
TEST(ContentSecurity, PolicyNamesTheSitesOriginOnly) {
    struct Case {
        const char* site;
        const char* origin;
    } cases[] = {
        {"https://kelpford.com", "https://kelpford.com"},
        {"https://kelpford.com/", "https://kelpford.com"},
        {"https://kelpford.com/app/x?y#z", "https://kelpford.com"},
        {"https://kelpford.com:443", "https://kelpford.com"},
        {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(site_origin(c.site), c.origin) << c.site;
        EXPECT_EQ(content_security_policy(c.site),
                  std::string("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                              "script-src 'self' 'unsafe-inline'; connect-src 'self' ") +
                      c.origin)
            << c.site;
    }
}

// amend_policy adds each nonce as 'nonce-…' to style-src and each hash as given to script-src.
// Empty lists return the policy unchanged, and directives it does not touch pass through as they
// were.
TEST(ContentSecurity, AmendmentAddsNoncesAndHashesOnly) {
    const std::string p = content_security_policy("https://kelpford.com");
    EXPECT_EQ(amend_policy(p, {}, {}), p);
    EXPECT_EQ(amend_policy(p, {"abc", "def"}, {"'sha256-X'"}),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-abc' 'nonce-def'; "
              "script-src 'self' 'unsafe-inline' 'sha256-X'; connect-src 'self' https://kelpford.com");
    // Order of directives and stray spacing in the input do not matter.
    EXPECT_EQ(amend_policy(" script-src 'self' ;style-src 'self';", {"n"}, {"'h'"}),
              "script-src 'self' 'h'; style-src 'self' 'nonce-n'");
}

TEST(ContentSecurity, NoncesAre128BitsAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string n = new_style_nonce();
        // 32 lowercase hex digits are 16 bytes, which is 128 bits. The set catches any repeat
        // across the 50 draws.
        EXPECT_TRUE(std::regex_match(n, std::regex("[0-9a-f]{32}"))) << n;
        EXPECT_TRUE(seen.insert(n).second);
    }
}

TEST(ContentSecurity, ScriptHashSourceIsTheBase64Sha256) {
    // SHA-256("") = e3b0c442..., base64 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // Any input gives the same length: the opening quote and sha256- (8), 44 base64 characters for
    // the 32 digest bytes, and the closing quote (1), 53 in all.
    EXPECT_EQ(script_hash_source("alert(1)").size(), 53u);
}
