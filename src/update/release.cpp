/*
 * Turns a manifest reply into a check outcome and streams a chosen release's package into a new
 * file while hashing it. read_manifest starts from an Error result and only sets UpToDate or
 * Update once the fields it needs have read, so any malformed part leaves Error. download_package
 * writes through NewPackageFile and returns the BLAKE2b-512 hash taken from the same bytes it
 * wrote, so a caller can check the signature without reading the file again.
 */
#include "update/release.h"

#include "common/crypto.h"
#include "common/json.h"
#include "common/utf8_path.h"
#include "update/package_writer.h"
#include "update/sentences.h"
#include "update/signature.h"

namespace kf::update {

namespace fs = std::filesystem;

CheckResult read_manifest(std::string_view body, const SemVer& current, const std::string& platform,
                          const std::optional<SemVer>& installed) {
    CheckResult r;
    auto j = parse_json(body);
    if (!j || !j->is_object()) return r;
    auto v = j->find("version");
    if (v == j->end() || !v->is_string()) return r;
    std::string version = v->get<std::string>();
    std::string_view vs = version;
    // A tag such as "v1.3.0" is read as "1.3.0", and that stripped text is what the Release keeps
    // as its version.
    if (!vs.empty() && vs[0] == 'v') vs.remove_prefix(1);
    auto sem = parse_semver(vs);
    if (!sem) return r;
    // An equal version also counts as up to date, so a feed naming the running release never
    // offers it again.
    if (compare_semver(*sem, current) <= 0 || (installed && compare_semver(*sem, *installed) <= 0)) {
        r.outcome = CheckOutcome::UpToDate;
        return r;
    }
    auto platforms = j->find("platforms");
    if (platforms == j->end() || !platforms->is_object()) return r;
    auto entry = platforms->find(platform);
    // A release without a package for this computer is, for this computer, no update.
    if (entry == platforms->end()) {
        r.outcome = CheckOutcome::UpToDate;
        return r;
    }
    if (!entry->is_object()) return r;
    auto url = entry->find("url");
    auto sig = entry->find("signature");
    if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string()) return r;
    // The feed was read; a signature field that is not even base64 is a bad signature, found
    // as such when the package is checked, not a feed that could not be read.
    auto sig_text = base64_decode(sig->get<std::string>());
    r.outcome = CheckOutcome::Update;
    // The signature holds the decoded text when the field is base64, and otherwise the field
    // exactly as given.
    r.release = Release{std::string(vs), *sem, url->get<std::string>(), sig_text.value_or(sig->get<std::string>())};
    return r;
}

Result<std::string> download_package(const HttpClient& client, const std::string& url, const fs::path& dest,
                                     const DownloadLimits& limits) {
    NewPackageFile file(dest);
    if (!file.created()) return fail(cannot_create(path_to_utf8(dest)));
    Blake2b512 hash;
    std::uint64_t total = 0;
    bool write_failed = false;
    HttpRequest req;
    req.url = url;
    req.timeout = limits.total;
    req.follow_redirects = true;
    req.accept_encoding = false;
    req.low_speed_bytes = limits.low_speed_bytes_per_second;
    req.low_speed_time = limits.low_speed_time;
    // Returning false from this callback stops the transfer.
    auto res = client.download(req, [&](const char* data, size_t n) {
        total += n;
        // The running total is checked before hashing or writing, so the chunk that crosses
        // kMaxPackageBytes never reaches the file.
        if (total > kMaxPackageBytes) return false;
        hash.update(data, n);
        if (file.write(data, n)) return true;
        write_failed = true;
        return false;
    });
    // finish() runs last and only when everything before it held, so a failed transfer is
    // discarded without syncing.
    const bool ok = res.transport_ok() && res.status >= 200 && res.status < 300 && !write_failed && file.finish();
    if (!ok) {
        file.discard();
        // A failed write is reported first; an abort for size sets no flag of its own and is
        // reported from the client's error.
        if (write_failed) return fail(kCannotWritePackage);
        if (res.error == HttpError::Timeout) return fail(kDownloadTooSlow);
        return fail(kDownloadFailed);
    }
    return hash.final_bytes();
}

}  // namespace kf::update
