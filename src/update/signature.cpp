#include "update/signature.h"

#include <sodium.h>

#include <cctype>
#include <stdexcept>

#include "common/crypto.h"
#include "common/text.h"
#include "update/sentences.h"

namespace kf::update {

Result<MinisignPublicKey> parse_update_pubkey(std::string_view text) {
    // The setting is the base64 of the key file exactly as `minisign -G` writes it; copied
    // keys arrive with or without the base64 padding and with stray white space around.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.size() > 1024) return fail(kKeyTooLong);
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
    auto file = base64_decode_unpadded(text);
    if (!file) return fail(kKeyNotBase64);
    // Two lines: an untrusted comment and the key; the last line break may be missing.
    std::string_view f = *file;
    if (!f.empty() && f.back() == '\n') f.remove_suffix(1);
    auto nl = f.find('\n');
    if (nl == std::string_view::npos) return fail(kKeyNotTwoLines);
    std::string_view comment = f.substr(0, nl);
    std::string_view key_line = f.substr(nl + 1);
    if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
    if (!key_line.empty() && key_line.back() == '\r') key_line.remove_suffix(1);
    if (comment.rfind("untrusted comment:", 0) != 0) return fail(kNoUntrustedComment);
    if (key_line.find('\n') != std::string_view::npos) return fail(kKeyMoreThanTwoLines);
    if (key_line.size() != 56) return fail(kKeyLineNot56Characters);
    auto key = base64_decode(key_line);
    if (!key || key->size() != 42) return fail(kKeyLineNot42Bytes);
    if (key->substr(0, 2) != "Ed") return fail(kNotAnEd25519Key);
    MinisignPublicKey k{key->substr(2, 8), key->substr(10, 32)};
    // minisign names the key id in the comment as a little-endian number in upper-case hex
    // ("minisign public key: 9FB3..." or, in later versions, without the colon), printed
    // without leading zeros: an id whose top digit is 0 is written with 15 digits or fewer.
    std::string id_hex;
    static const char* digits = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i) {
        auto c = static_cast<unsigned char>(k.key_id[static_cast<size_t>(i)]);
        id_hex.push_back(digits[c >> 4]);
        id_hex.push_back(digits[c & 15]);
    }
    std::string named(comment.substr(comment.find_last_of(" :") + 1));
    for (char& ch : named) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto without_leading_zeros = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
    };
    if (named.empty() || without_leading_zeros(named) != without_leading_zeros(id_hex))
        return fail(kCommentWithoutKeyId);
    return k;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    auto lines = split_lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4) return fail(kSignatureNotFourLines);
    if (lines[0].rfind("untrusted comment:", 0) != 0) return fail(kNoUntrustedComment);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines[2].rfind(kTrusted, 0) != 0) return fail(kNoTrustedComment);
    auto sig = base64_decode(lines[1]);
    if (!sig || sig->size() != 74) return fail(kSignatureLineMalformed);
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail(kGlobalSignatureMalformed);
    MinisignSignature s;
    s.algorithm = sig->substr(0, 2);
    s.key_id = sig->substr(2, 8);
    s.signature = sig->substr(10, 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    s.global_signature = *global;
    return s;
}

Blake2b512::Blake2b512() {
    static_assert(sizeof(state_) >= sizeof(crypto_generichash_state));
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Blake2b512::update(const void* data, size_t len) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                              static_cast<const unsigned char*>(data), len);
}

std::string Blake2b512::final_bytes() {
    std::string out(64, '\0');
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_),
                             reinterpret_cast<unsigned char*>(out.data()), 64);
    return out;
}

Result<void> verify_release(const std::string& pubkey_text, const std::string& signature_text,
                            const std::string& file_blake2b512, const std::string& expected_version) {
    auto key = parse_update_pubkey(pubkey_text);
    if (!key) return key.failure();
    auto sig = parse_minisign_signature(signature_text);
    if (!sig) return sig.failure();
    // Only the hashed form: it is what current minisign writes, and it lets a package be
    // checked while it streams to disk.
    if (sig->algorithm != "ED") return fail(kUnsupportedSignatureAlgorithm);
    if (!constant_time_equal(sig->key_id, key->key_id)) return fail(kSignedWithAnotherKey);
    if (file_blake2b512.size() != 64) return fail(kBadFileHash);
    auto pk = reinterpret_cast<const unsigned char*>(key->public_key.data());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->signature.data()),
                                    reinterpret_cast<const unsigned char*>(file_blake2b512.data()), 64, pk) != 0)
        return fail(kPackageSignatureFails);
    std::string global_msg = sig->signature + sig->trusted_comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->global_signature.data()),
                                    reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                                    pk) != 0)
        return fail(kTrustedCommentSignatureFails);
    // The release names its version in the signed comment: "version:1.3.0".
    bool named = false;
    std::string_view c = sig->trusted_comment;
    while (!c.empty()) {
        auto sp = c.find_first_of(" \t");
        auto token = c.substr(0, sp);
        if (token == "version:" + expected_version) named = true;
        if (sp == std::string_view::npos) break;
        c.remove_prefix(sp + 1);
    }
    if (!named) return fail(comment_does_not_name_version(expected_version));
    return {};
}

}  // namespace kf::update
