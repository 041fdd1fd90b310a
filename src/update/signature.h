#pragma once
// Release signatures: the minisign public key the program is built with, the .sig files
// that come with each release package, and the check of one against the other.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kf::update {

// Structure of a minisign public key as the updater setting carries it.
struct MinisignPublicKey {
    std::string key_id;      // 8 bytes, as stored (little-endian)
    std::string public_key;  // 32 bytes, Ed25519
};
Result<MinisignPublicKey> parse_update_pubkey(std::string_view base64_text);

struct MinisignSignature {
    std::string algorithm;  // "ED": Ed25519 over the BLAKE2b-512 hash of the file
    std::string key_id;     // 8 bytes
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes over signature + trusted comment
};
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Streams a file through BLAKE2b-512.
class Blake2b512 {
public:
    Blake2b512();
    void update(const void* data, size_t len);
    std::string final_bytes();

private:
    alignas(64) unsigned char state_[384];
};

// Checks a release package against the compiled-in key: key id, the signature over the
// file's BLAKE2b-512 hash, the global signature over the trusted comment, and that the
// trusted comment names `expected_version` (so an old signed package cannot pass as new).
Result<void> verify_release(const std::string& pubkey_text, const std::string& signature_text,
                            const std::string& file_blake2b512, const std::string& expected_version);

}  // namespace kf::update
