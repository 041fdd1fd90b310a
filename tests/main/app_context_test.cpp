#include <gtest/gtest.h>

#include <QCoreApplication>

#include "build_config.h"
#include "common/crypto.h"
#include "main/app_context.h"
#include "main/page_table.h"

namespace kf::shell {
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
    for (const char* bad : {"", "1.2", "1.2.0.0", "01.2.0", "1.2.x", "v1.2.0", "1.2.0-", "1.2.0-01", "1..0", "-1.2.0",
                            "1.2.0+", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    struct Order {
        const char* a;
        const char* b;
        int want;
    } orders[] = {
        {"1.2.0", "1.2.0", 0},       {"1.2.0", "1.10.0", -1},        {"1.2.1", "1.2.0", 1},
        {"1.2.0-rc.1", "1.2.0", -1}, {"1.2.0-rc.2", "1.2.0-rc.10", -1}, {"1.2.0-alpha", "1.2.0-1", 1},
        {"1.2.0+a", "1.2.0+b", 0},   {"1.2.0-a", "1.2.0-a.1", -1},
        // Pre-release numbers beyond 64 bits still compare as numbers, below any word.
        {"1.2.0-100000000000000000000", "1.2.0-99999999999999999999", 1},
        {"1.2.0-18446744073709551616", "1.2.0-1a", -1},
        {"1.2.0-rc.18446744073709551617", "1.2.0-rc.18446744073709551616", 1},
        {"1.2.0-99999999999999999999", "1.2.0-5", 1},
    };
    for (const auto& o : orders) EXPECT_EQ(compare_semver(*parse_semver(o.a), *parse_semver(o.b)), o.want) << o.a << " " << o.b;
    for (const char* text : {"1.2.0", "0.0.1", "2.0.1-rc.1+linux.7", "3.4.5+b", "10.20.30-alpha"})
        EXPECT_EQ(format_semver(*parse_semver(text)), text);
}

TEST(PluginSettings, KeysInTheirFixedOrder) {
    auto p = plugin_settings("https://kelpford.com", "KEY");
    EXPECT_EQ(p.dump(),
              R"({"deep-link":{"desktop":{"schemes":["kelpford"]}},"updater":{"endpoints":["https://kelpford.com/desktop/latest.json"],"pubkey":"KEY","windows":{"installMode":"passive"}}})");
}

TEST(UpdateKey, CompiledKeyHasTheMinisignStructure) {
    std::string key = KF_UPDATE_PUBKEY;
    std::string why;
    auto k = parse_update_pubkey(key, &why);
    ASSERT_TRUE(k) << why;
    EXPECT_EQ(k->key_id.size(), 8u);
    EXPECT_EQ(k->public_key.size(), 32u);
}

// A key file as minisign writes it, with parts that tests can spoil.
std::string key_text(const std::string& comment_id, const std::string& alg, const std::string& id_bytes,
                     const std::string& comment = "untrusted comment: minisign public key: ", bool padded = false) {
    std::string key_line = base64_encode(alg + id_bytes + std::string(32, '\x11'));
    std::string file = comment + comment_id + "\n" + key_line + "\n";
    std::string b64 = base64_encode(file);
    while (!padded && !b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

TEST(UpdateKey, KeysAsMinisignWritesThemAreRead) {
    const std::string id("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"comment with a colon, no padding", key_text("0807060504030201", "Ed", id)},
        {"comment with a colon, padded", key_text("0807060504030201", "Ed", id, "untrusted comment: minisign public key: ", true)},
        // minisign 0.11 (`minisign -G`) writes no colon after "key": 113 bytes, 151 or 152 characters.
        {"comment without a colon, no padding", key_text("0807060504030201", "Ed", id, "untrusted comment: minisign public key ")},
        {"comment without a colon, padded", key_text("0807060504030201", "Ed", id, "untrusted comment: minisign public key ", true)},
        {"copied with a line break", key_text("0807060504030201", "Ed", id) + "\n"},
        // minisign prints the id without leading zeros, one key in sixteen.
        {"id without its leading zero", key_text("807060504030201", "Ed", id, "untrusted comment: minisign public key ")},
    };
    for (const auto& c : cases) {
        std::string why;
        auto k = parse_update_pubkey(c.text, &why);
        ASSERT_TRUE(k) << c.name << ": " << why;
        EXPECT_EQ(k->key_id, id) << c.name;
        EXPECT_EQ(k->public_key, std::string(32, '\x11')) << c.name;
    }
}

TEST(UpdateKey, MalformedKeysAreRefused) {
    const std::string id("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    const std::string key_line = base64_encode("Ed" + id + std::string(32, '\x11'));
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {"!!!!" + key_text("0807060504030201", "Ed", id), "the key text is not base64"},
        {base64_encode("untrusted comment: 0807060504030201"), "the key file does not have two lines"},
        {base64_encode("comment: 0807060504030201\n" + key_line + "\n"), "the first line is not an untrusted comment"},
        {base64_encode("untrusted comment: 0807060504030201\n" + key_line + "\nmore\n"),
         "the key file has more than two lines"},
        {base64_encode("untrusted comment: 0807060504030201\n" + key_line.substr(4) + "\n"),
         "the key line is not 56 characters"},
        {key_text("0807060504030201", "ED", id), "the key is not an Ed25519 key"},
        {key_text("0102030405060708", "Ed", id), "the comment does not name the key's id"},
        {key_text("80706050403020", "Ed", id), "the comment does not name the key's id"},
        {key_text("8070605040302010", "Ed", id), "the comment does not name the key's id"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(parse_update_pubkey(c.text, &why)) << c.why;
        EXPECT_EQ(why, c.why);
    }
}

TEST(AppContextTest, BuildsIdentityConfigAndIcon) {
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    AppContext ctx = build_app_context(compiled_page_table());
    EXPECT_EQ(ctx.config.product_name, "Kelpford");
    EXPECT_EQ(ctx.config.identifier, "com.kelpford.desktop");
    EXPECT_EQ(ctx.identity.version.major, 1u);
    EXPECT_EQ(ctx.identity.version.minor, 2u);
    EXPECT_EQ(ctx.identity.version.patch, 0u);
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
    EXPECT_EQ(ctx.default_icon->rgba.size(), static_cast<size_t>(ctx.default_icon->width) * ctx.default_icon->height * 4);
    EXPECT_GT(ctx.default_icon->width, 0u);
    // The corner of the icon is transparent, its middle opaque: the alpha channel came through.
    EXPECT_EQ(ctx.default_icon->rgba[3], 0);
    size_t mid = (static_cast<size_t>(ctx.default_icon->height / 2) * ctx.default_icon->width + ctx.default_icon->width / 2) * 4;
    EXPECT_EQ(ctx.default_icon->rgba[mid + 3], 255);
    EXPECT_TRUE(ctx.page_table);
    EXPECT_TRUE(ctx.command_access);
}

}  // namespace
}  // namespace kf::shell
