/*
 * Tests parse_update_pubkey, which reads the base64 of a minisign public key file and yields its
 * 8-byte key id and 32-byte Ed25519 key, or an error text. key_text builds such files from parts
 * that a case can spoil: the comment line, the algorithm tag, the id bytes and the padding. Every
 * accepted form must give back the same id and key, and each refused form must give its exact
 * reason.
 */
#include <gtest/gtest.h>

#include "build_config.h"
#include "common/crypto.h"
#include "update/signature.h"

namespace kf::update {
namespace {

// The key compiled in through KF_UPDATE_PUBKEY must parse with the same reader and give an 8-byte
// id and a 32-byte key.
TEST(UpdateKey, CompiledKeyHasTheMinisignStructure) {
    std::string key = KF_UPDATE_PUBKEY;
    auto k = parse_update_pubkey(key);
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->key_id.size(), 8u);
    EXPECT_EQ(k->public_key.size(), 32u);
}

// A key file as minisign writes it, with parts that tests can spoil.
std::string key_text(const std::string& comment_id, const std::string& alg, const std::string& id_bytes,
                     const std::string& comment = "untrusted comment: minisign public key: ", bool padded = false) {
    // The tag, 8 id bytes and 32 key bytes make 42 bytes, which base64 writes as 56 characters
    // with no padding.
    std::string key_line = base64_encode(alg + id_bytes + std::string(32, '\x11'));
    std::string file = comment + comment_id + "\n" + key_line + "\n";
    // The whole two-line file is encoded again, because the reader takes the file's base64 rather
    // than the file itself.
    std::string b64 = base64_encode(file);
    while (!padded && !b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

TEST(UpdateKey, KeysAsMinisignWritesThemAreRead) {
    // The comment's hex id lists these bytes from last to first, as 0807060504030201.
    const std::string id("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"comment with a colon, no padding", key_text("0807060504030201", "Ed", id)},
        {"comment with a colon, padded",
         key_text("0807060504030201", "Ed", id, "untrusted comment: minisign public key: ", true)},
        // minisign 0.11 (`minisign -G`) writes no colon after "key": 113 bytes, 151 or 152 characters.
        {"comment without a colon, no padding",
         key_text("0807060504030201", "Ed", id, "untrusted comment: minisign public key ")},
        {"comment without a colon, padded",
         key_text("0807060504030201", "Ed", id, "untrusted comment: minisign public key ", true)},
        {"copied with a line break", key_text("0807060504030201", "Ed", id) + "\n"},
        // minisign prints the id without leading zeros, one key in sixteen.
        {"id without its leading zero",
         key_text("807060504030201", "Ed", id, "untrusted comment: minisign public key ")},
    };
    for (const auto& c : cases) {
        auto k = parse_update_pubkey(c.text);
        ASSERT_TRUE(k) << c.name << ": " << k.error();
        EXPECT_EQ(k->key_id, id) << c.name;
        EXPECT_EQ(k->public_key, std::string(32, '\x11')) << c.name;
    }
}

TEST(UpdateKey, MalformedKeysAreRefused) {
    const std::string id("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    // A valid key line, so that each case spoils only the part its reason names.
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
        auto k = parse_update_pubkey(c.text);
        EXPECT_FALSE(k) << c.why;
        // The error text must match exactly, so a change in wording, or in which check catches a
        // case, shows up here.
        EXPECT_EQ(k.error(), c.why);
    }
}

}  // namespace
}  // namespace kf::update
