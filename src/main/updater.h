#pragma once
// Signed self-updates: the release manifest, minisign signature checks and installing a
// release package beside the running one. No Qt here, so all of it is testable directly.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "main/app_context.h"

namespace kf::shell::update {

// The manifest's key for this computer's package, e.g. "linux-x86_64".
std::string platform_key();

struct Release {
    std::string version;
    SemVer semver;
    std::string url;
    std::string signature;  // the .sig file's text (the manifest carries it base64-encoded or plain)
};

enum class CheckOutcome { UpToDate, Update, Error };
struct CheckResult {
    CheckOutcome outcome = CheckOutcome::Error;
    std::optional<Release> release;
};

// Reads a manifest reply; an update only when its version is newer than `current`.
CheckResult read_manifest(std::string_view body, const SemVer& current, const std::string& platform);

struct MinisignSignature {
    std::string algorithm;  // "ED": Ed25519 over the BLAKE2b-512 hash of the file
    std::string key_id;     // 8 bytes
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes over signature + trusted comment
};
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text, std::string* why = nullptr);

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
bool verify_release(const std::string& pubkey_text, const std::string& signature_text,
                    const std::string& file_blake2b512, const std::string& expected_version, std::string* why);

// Downloads the package to `dest` (created new), hashing as it goes. Nothing on failure.
std::optional<std::string> download_package(const HttpClient& client, const std::string& url,
                                            const std::filesystem::path& dest, std::string* why);

// Unpacks a .tar.gz release under `root/<version>` and points `root/current` at it.
// Returns the new program's path (`root/current/bin/kelpford`).
std::optional<std::filesystem::path> install_package(const std::filesystem::path& package,
                                                     const std::filesystem::path& root, const std::string& version,
                                                     std::string* why);

}  // namespace kf::shell::update
