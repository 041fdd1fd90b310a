#include "main/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/crypto.h"
#include "common/json.h"
#include "common/known_folders.h"
#include "common/text.h"

namespace kf::shell::update {

namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kMaxPackageBytes = 1024ull << 20;  // a release is far smaller

bool set_why(std::string* why, const std::string& w) {
    if (why) *why = w;
    return false;
}
}  // namespace

std::string platform_key() {
    struct utsname u {};
    std::string arch = "x86_64";
    if (::uname(&u) == 0) arch = u.machine;
    if (arch == "arm64") arch = "aarch64";
    return "linux-" + arch;
}

CheckResult read_manifest(std::string_view body, const SemVer& current, const std::string& platform) {
    CheckResult r;
    auto j = parse_json(body);
    if (!j || !j->is_object()) return r;
    auto v = j->find("version");
    if (v == j->end() || !v->is_string()) return r;
    std::string version = v->get<std::string>();
    std::string_view vs = version;
    if (!vs.empty() && vs[0] == 'v') vs.remove_prefix(1);
    auto sem = parse_semver(vs);
    if (!sem) return r;
    if (compare_semver(*sem, current) <= 0) {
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
    auto sig_text = base64_decode(sig->get<std::string>());
    if (!sig_text) return r;
    r.outcome = CheckOutcome::Update;
    r.release = Release{std::string(vs), *sem, url->get<std::string>(), *sig_text};
    return r;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text, std::string* why) {
    auto fail = [&](const char* w) -> std::optional<MinisignSignature> {
        set_why(why, w);
        return std::nullopt;
    };
    auto lines = split_lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4) return fail("the signature does not have four lines");
    if (lines[0].rfind("untrusted comment:", 0) != 0) return fail("the first line is not an untrusted comment");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines[2].rfind(kTrusted, 0) != 0) return fail("the third line is not a trusted comment");
    auto sig = base64_decode(lines[1]);
    if (!sig || sig->size() != 74) return fail("the signature line is malformed");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the global signature is malformed");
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

bool verify_release(const std::string& pubkey_text, const std::string& signature_text,
                    const std::string& file_blake2b512, const std::string& expected_version, std::string* why) {
    auto key = parse_update_pubkey(pubkey_text, why);
    if (!key) return false;
    auto sig = parse_minisign_signature(signature_text, why);
    if (!sig) return false;
    // Only the hashed form: it is what current minisign writes, and it lets a package be
    // checked while it streams to disk.
    if (sig->algorithm != "ED") return set_why(why, "unsupported signature algorithm");
    if (!constant_time_equal(sig->key_id, key->key_id)) return set_why(why, "signed with another key");
    if (file_blake2b512.size() != 64) return set_why(why, "bad file hash");
    auto pk = reinterpret_cast<const unsigned char*>(key->public_key.data());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->signature.data()),
                                    reinterpret_cast<const unsigned char*>(file_blake2b512.data()), 64, pk) != 0)
        return set_why(why, "the package's signature does not verify");
    std::string global_msg = sig->signature + sig->trusted_comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->global_signature.data()),
                                    reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                                    pk) != 0)
        return set_why(why, "the trusted comment's signature does not verify");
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
    if (!named) return set_why(why, "the signed comment does not name version " + expected_version);
    return true;
}

std::optional<std::string> download_package(const HttpClient& client, const std::string& url, const fs::path& dest,
                                            std::string* why) {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_why(why, "cannot create " + dest.string());
        return std::nullopt;
    }
    Blake2b512 hash;
    std::uint64_t total = 0;
    bool write_failed = false;
    auto res = client.download(
        url,
        [&](const char* data, size_t n) {
            total += n;
            if (total > kMaxPackageBytes) return false;
            hash.update(data, n);
            while (n > 0) {
                ssize_t w = ::write(fd, data, n);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    write_failed = true;
                    return false;
                }
                data += w;
                n -= static_cast<size_t>(w);
            }
            return true;
        },
        {}, std::chrono::milliseconds(900'000));
    bool ok = res.transport_ok() && res.status >= 200 && res.status < 300 && !write_failed && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(dest.c_str());
        set_why(why, write_failed ? "cannot write the package" : "the download failed");
        return std::nullopt;
    }
    return hash.final_bytes();
}

std::optional<fs::path> install_package(const fs::path& package, const fs::path& root, const std::string& version,
                                        std::string* why) {
    auto fail = [&](const std::string& w) -> std::optional<fs::path> {
        set_why(why, w);
        return std::nullopt;
    };
    if (!parse_semver(version) || version.find('/') != std::string::npos) return fail("bad version");
    if (!ensure_private_dir(root)) return fail("cannot create " + root.string());
    fs::path target = root / version;
    fs::path staging = root / ("." + version + ".unpacking-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), 0700) != 0) return fail("cannot create " + staging.string());

    struct archive* in = archive_read_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    struct archive* out = archive_write_disk_new();
    // No "..", no writing through links: the package stays in its folder. Entry names are
    // checked below for being relative, since they are placed under the staging folder.
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
    std::string error;
    if (archive_read_open_filename(in, package.c_str(), 1 << 16) != ARCHIVE_OK) {
        error = "cannot open the package";
    } else {
        struct archive_entry* e = nullptr;
        for (;;) {
            int r = archive_read_next_header(in, &e);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) {
                error = "the package is damaged";
                break;
            }
            auto type = archive_entry_filetype(e);
            if ((type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) || archive_entry_hardlink(e)) {
                error = "the package holds an unexpected entry";
                break;
            }
            if (type == AE_IFLNK) {
                const char* to = archive_entry_symlink(e);
                std::string_view t = to ? to : "";
                if (t.empty() || t[0] == '/' || t.find("..") != std::string_view::npos) {
                    error = "the package holds a link out of its folder";
                    break;
                }
            }
            std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
            bool dotdot = false;
            for (const auto& part : fs::path(name))
                if (part == "..") dotdot = true;
            if (name.empty() || name[0] == '/' || dotdot) {
                error = "the package holds a path out of its folder";
                break;
            }
            archive_entry_set_pathname(e, (staging / name).c_str());
            archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
            if (archive_write_header(out, e) != ARCHIVE_OK) {
                error = std::string("cannot unpack: ") + archive_error_string(out);
                break;
            }
            const void* buf;
            size_t size;
            la_int64_t offset;
            while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
                    r = ARCHIVE_FATAL;
                    break;
                }
            }
            if (r != ARCHIVE_EOF) {
                error = "cannot unpack the package";
                break;
            }
            archive_write_finish_entry(out);
        }
    }
    archive_read_free(in);
    archive_write_free(out);
    if (error.empty()) {
        struct stat st {};
        fs::path exe = staging / "bin" / "kelpford";
        if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
            error = "the package has no program";
    }
    if (error.empty()) {
        fs::remove_all(target, ec);  // a half-installed earlier try of this version
        if (::rename(staging.c_str(), target.c_str()) != 0) error = "cannot move the new version into place";
    }
    if (!error.empty()) {
        fs::remove_all(staging, ec);
        return fail(error);
    }
    // Switch `current` in one step: a new link renamed over the old.
    fs::path link_tmp = root / (".current-" + std::to_string(::getpid()));
    ::unlink(link_tmp.c_str());
    if (::symlink(version.c_str(), link_tmp.c_str()) != 0 || ::rename(link_tmp.c_str(), (root / "current").c_str()) != 0) {
        ::unlink(link_tmp.c_str());
        return fail("cannot switch to the new version");
    }
    return root / "current" / "bin" / "kelpford";
}

}  // namespace kf::shell::update
