#pragma once
// Signed self-updates: the release manifest, minisign signature checks and installing a
// release package beside the running one. No Qt here, so all of it is testable directly.
#include <chrono>
#include <cstdint>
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

// Reads a manifest reply; an update only when its version is newer than `current` and,
// when a version is installed, newer than that one too (a feed is not signed, so it must
// never be able to take the program back to an older release).
CheckResult read_manifest(std::string_view body, const SemVer& current, const std::string& platform,
                          const std::optional<SemVer>& installed = std::nullopt);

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

// How long a download may crawl: below `bytes_per_second` for `seconds` ends it.
struct DownloadLimits {
    long low_speed_bytes_per_second = 1024;
    std::chrono::seconds low_speed_time{60};
    std::chrono::milliseconds total{900'000};
};

// Downloads the package to `dest` (created new), hashing as it goes. Nothing on failure.
// The bytes are taken exactly as sent: a server that labels the package as compressed
// must not get it decoded, or the signature would no longer match.
std::optional<std::string> download_package(const HttpClient& client, const std::string& url,
                                            const std::filesystem::path& dest, std::string* why,
                                            const DownloadLimits& limits = {});

// What one package may unpack to; a signed package is still refused beyond these.
struct UnpackLimits {
    std::uint64_t max_bytes = 1ull << 30;  // 1 GiB
    std::uint64_t max_entries = 20'000;
};

// A downloaded package held open: its bytes are hashed through this handle, and unpacked
// through the same handle, so a file put in its place under its name is never the one used.
class PackageFile {
public:
    explicit PackageFile(const std::filesystem::path& path);  // read-only, never through a link
    ~PackageFile();
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    bool ok() const { return fd_ >= 0 && !blake2b512_.empty(); }
    int fd() const { return fd_; }
    const std::string& blake2b512() const { return blake2b512_; }

private:
    int fd_ = -1;
    std::string blake2b512_;
};

// Unpacks a .tar.gz release under `root/<version>` and points `root/current` at it.
// Returns the new program's path (`root/current/bin/kelpford`). A version lower than the
// installed one is refused; the installed version itself is left exactly as it is. The
// bytes unpacked must be the ones hashed when `package` was opened (and checked), or
// nothing is installed.
std::optional<std::filesystem::path> install_package(const PackageFile& package, const std::filesystem::path& root,
                                                     const std::string& version, std::string* why,
                                                     const UnpackLimits& limits = {});
std::optional<std::filesystem::path> install_package(const std::filesystem::path& package,
                                                     const std::filesystem::path& root, const std::string& version,
                                                     std::string* why, const UnpackLimits& limits = {});

// The folder name `root/current` points at, when it is a version.
std::optional<std::string> installed_version_name(const std::filesystem::path& root);
std::optional<SemVer> installed_version(const std::filesystem::path& root);

// Points `root/current` at `version` in one step (a new link renamed over the old); an
// empty `version` removes `current`.
bool switch_current(const std::filesystem::path& root, const std::string& version);

// The stable path of the installed program: `root/current/bin/kelpford`, when a version is
// installed there that is not older than `running`. Both this and the hand-over below only
// name a program that belongs to this user alone (in a folder of this user's, every step
// from `root` down writable by this user only).
std::optional<std::filesystem::path> installed_launcher(const std::filesystem::path& root, const SemVer& running);

// Where an older program should hand over to at start: the installed program, when it is
// newer than `running` and is not `self` itself.
std::optional<std::filesystem::path> handover_target(const std::filesystem::path& root, const SemVer& running,
                                                     const std::filesystem::path& self);

// Tidies the update folders: partial downloads in `downloads`, half-unpacked folders and
// temporary links in `root`, and every version except the installed one, the one running
// (`running_dir`, when it lies in `root`) and the newest one older than the installed.
// Call only while holding the update lock.
void clean_update_folders(const std::filesystem::path& downloads, const std::filesystem::path& root,
                          const std::optional<std::filesystem::path>& running_dir);

// One update at a time across every program using the same data folder: an exclusive
// lock on `path` (created as needed), held while the object lives.
class UpdateLock {
public:
    explicit UpdateLock(const std::filesystem::path& path);
    ~UpdateLock();
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace kf::shell::update
