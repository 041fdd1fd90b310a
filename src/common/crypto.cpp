/*
 * Wraps libsodium for base64, HMAC-SHA-256, constant-time comparison and random bytes, and adds a
 * lowercase hex encoder. Each function that calls into libsodium first runs sodium_once. That
 * starts the library once per process and throws runtime_error if it cannot start.
 */
#include "common/crypto.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace kf {

namespace {
void sodium_once() {
    static std::once_flag once;
    // If the lambda throws, std::call_once leaves the flag unset, so the next call tries to start
    // the library again.
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    });
}

std::optional<std::string> b64_decode(std::string_view text, int variant) {
    sodium_once();
    // Every 4 characters decode to at most 3 bytes, and the extra 3 cover an unpadded tail. Ten
    // characters get room for 9 bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    // A NULL end pointer makes libsodium refuse trailing junk instead of stopping there.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, variant) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    sodium_once();
    // The length includes a terminating NUL: 5 bytes give 8 characters plus the NUL, so 9.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // drop the terminating NUL
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    return b64_decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::string> base64_decode_unpadded(std::string_view text) {
    return b64_decode(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::string hex_lower(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High four bits first: the byte 0xA7 becomes "a7".
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256_bytes(data)); }

std::string hmac_sha256(std::string_view key, std::string_view message) {
    sodium_once();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // The result is the raw 32-byte tag, not hex.
    std::string out(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    sodium_once();
    // Only the contents are compared in constant time. Strings of different lengths return false
    // at once, and two empty strings are equal without calling sodium_memcmp.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(size_t n) {
    sodium_once();
    // n of 0 gives an empty string.
    std::string out(n, '\0');
    randombytes_buf(out.data(), n);
    return out;
}

}  // namespace kf
