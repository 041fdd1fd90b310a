#pragma once
// Thin wrappers over libsodium and the system's SHA-256 (OpenSSL on Linux, BCrypt on
// Windows) so callers never handle raw buffers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kf {

std::string base64_encode(std::string_view bytes);
// Strict standard base64 (padding required); nothing on any invalid character.
std::optional<std::string> base64_decode(std::string_view text);
// Standard alphabet, no padding accepted or required (minisign key texts).
std::optional<std::string> base64_decode_unpadded(std::string_view text);

std::string hex_lower(std::string_view bytes);
std::string sha256_bytes(std::string_view data);  // 32 raw bytes
std::string sha256_hex(std::string_view data);
// Lower-case hex digest of a file's content; nothing when it cannot be read, with the
// system's error text in `error` when one is given.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, std::string* error = nullptr);
std::string hmac_sha256(std::string_view key, std::string_view message);  // 32 raw bytes
bool constant_time_equal(std::string_view a, std::string_view b);
std::string random_bytes(size_t n);

// Incremental SHA-256 for streamed downloads.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t len);
    std::string final_hex();

private:
    void* ctx_ = nullptr;
};

}  // namespace kf
