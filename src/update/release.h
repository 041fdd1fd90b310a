#pragma once
// The release feed: which release is newer than this program, and fetching its package.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/result.h"
#include "update/version.h"

namespace kf::update {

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

// How long a download may crawl: below `bytes_per_second` for `seconds` ends it.
struct DownloadLimits {
    long low_speed_bytes_per_second = 1024;
    std::chrono::seconds low_speed_time{60};
    std::chrono::milliseconds total{900'000};
};

// The most a package may be; a release is far smaller.
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull << 20;

// Downloads the package to `dest` (created new) and gives its BLAKE2b-512 hash, taken as it
// streams. Nothing is left on failure. The bytes are taken exactly as sent: a server that
// labels the package as compressed must not get it decoded, or the signature would no
// longer match.
Result<std::string> download_package(const HttpClient& client, const std::string& url,
                                     const std::filesystem::path& dest, const DownloadLimits& limits = {});

}  // namespace kf::update
